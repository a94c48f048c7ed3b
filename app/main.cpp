/*
 * Hands runProgram() a factory, so TForm1 is built only after the QApplication.
 */
#include "app/Application.h"
#include "ui/Unit1.h"

int main(int /*argc*/, char** argv)
{
    quill::app::Application application;
    return application.runProgram(argv[0], [] { return new TForm1(); });
}
