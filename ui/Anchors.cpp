#include "ui/Anchors.h"

#include <QEvent>
#include <QWidget>

#include <utility>

namespace quill::ui {

namespace {

// One axis: the start and length of a control within a container of
// `containerLength`, designed at `designStart`, `designLength` within
// `designContainer`.
std::pair<int, int> placeOnAxis(int designStart, int designLength, int length, int designContainer,
                                int containerLength, bool nearAnchor, bool farAnchor)
{
    const int farDistance = designContainer - designStart - designLength;
    if (nearAnchor && farAnchor) {
        return {designStart, containerLength - designStart - farDistance};
    }
    if (farAnchor) {
        return {containerLength - farDistance - length, length};
    }
    return {designStart, length};
}

} // namespace

AnchorPlacer::AnchorPlacer(QWidget* container, QSize designSize)
    : QObject(container), m_container(container), m_designSize(designSize)
{
    container->installEventFilter(this);
}

void AnchorPlacer::place(QWidget* control, QRect designRect, unsigned anchors, bool autoSize)
{
    m_placed.push_back({control, designRect, anchors, autoSize});
    if (autoSize) {
    }
    apply(m_placed.back());
}

bool AnchorPlacer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_container &&
        (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest ||
         event->type() == QEvent::Show)) {
        for (const Placed& placed : m_placed) {
            apply(placed);
        }
    }
    return false;
}

void AnchorPlacer::apply(const Placed& placed) const
{
    const QRect& design = placed.designRect;
    // Only the width follows the text: the designed height already fits one
    // line, and keeping it keeps the text where it was drawn vertically.
    const QSize size(placed.autoSize ? placed.control->sizeHint().width() : design.width(),
                     design.height());
    const QSize client = m_container->size();
    const auto [x, width] =
        placeOnAxis(design.x(), design.width(), size.width(), m_designSize.width(), client.width(),
                    (placed.anchors & AnchorLeft) != 0U, (placed.anchors & AnchorRight) != 0U);
    const auto [y, height] = placeOnAxis(
        design.y(), design.height(), size.height(), m_designSize.height(), client.height(),
        (placed.anchors & AnchorTop) != 0U, (placed.anchors & AnchorBottom) != 0U);
    placed.control->setGeometry(x, y, width, height);
}

} // namespace quill::ui
