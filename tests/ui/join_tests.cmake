# The Start command and its progress panel, driven through the real window.
quill_add_widget_test(StartCommandTest StartCommandTest.cpp WidgetTestSupport.h)
