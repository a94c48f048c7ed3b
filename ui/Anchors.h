#pragma once

#include <QObject>
#include <QRect>
#include <QSize>

#include <vector>

class QWidget;

namespace quill::ui {

// The client edges a control keeps its distance to.
enum Anchor : unsigned {
    AnchorLeft = 1U << 0U,
    AnchorTop = 1U << 1U,
    AnchorRight = 1U << 2U,
    AnchorBottom = 1U << 3U,
};

// Qt has no anchors: this places the children of one container from their
// designed rectangles whenever the container is resized. A control anchored
// to both opposite edges stretches; one anchored only to the right or bottom
// edge moves with it. An auto-sized control takes the width of its size hint
// (its designed height stays) whenever the
// container is resized or shown and whenever a change of its text reaches
// the container as a layout request (Qt posts one while the container is
// visible); it keeps its distance to the edges it is anchored to.
// The container must have its design size before the first place().
class AnchorPlacer final : public QObject {
public:
    // `designSize` is the container's client size the rectangles were drawn for.
    AnchorPlacer(QWidget* container, QSize designSize);

    void place(QWidget* control, QRect designRect, unsigned anchors, bool autoSize = false);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Placed {
        QWidget* control;
        QRect designRect;
        unsigned anchors;
        bool autoSize;
    };

    void apply(const Placed& placed) const;

    QWidget* m_container;
    QSize m_designSize;
    std::vector<Placed> m_placed;
};

} // namespace quill::ui
