// A layout found from the data that the block list and the plain order
// cannot say, held for Start and shown where the user looks before it.
#include "ui/Unit1.h"

#include "app/Application.h"
#include "ui/Anchors.h"
#include "ui/FoundLayout.h"
#include "ui/LayoutDetection.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>

void TForm1::createFoundLayoutControls()
{
    // Right of the image list's label, over two lines up to the list.
    auto* placer = new quill::ui::AnchorPlacer(this, QSize(400, 230));
    FoundLayout = new QLabel(this);
    FoundLayout->setObjectName(QStringLiteral("FoundLayout"));
    FoundLayout->setWordWrap(true);
    FoundLayout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    FoundLayout->setTextFormat(Qt::PlainText);
    placer->place(FoundLayout, {200, 56, 196, 32},
                  quill::ui::AnchorTop | quill::ui::AnchorLeft | quill::ui::AnchorRight);
    // Below the progress panel, which covers it during a join.
    FoundLayout->stackUnder(PPB);

    AddLostMemberAction = new QAction(QStringLiteral("Добавить отсутствующий образ"), this);
    AddLostMemberAction->setObjectName(QStringLiteral("AddLostMemberAction"));
    connect(AddLostMemberAction, &QAction::triggered, this,
            [this] { quill::app::guarded([this] { AddLostMemberClick(); }); });
    // Only a choice of the user: the window's own setCurrentIndex keeps it.
    connect(block, &QComboBox::activated, this, [this](int index) {
        quill::app::guarded([this, index] {
            if (m_found && index != quill::ui::blockIndexOf(m_found->blockSize))
                dropFoundLayout();
        });
    });
}

void TForm1::takeLayout(const quill::join::Layout& layout, const std::string& staleImage)
{
    const bool wasFound = m_found.has_value();
    FileList->clear();
    for (std::size_t i = 0; i < layout.images.size(); ++i) {
        if (layout.missing == i)
            FileList->addItem(quill::ui::lostMemberItem(QString::fromStdString(staleImage)));
        else
            FileList->addItem(QString::fromStdString(layout.images[i]));
    }
    clearListSelection();
    if (!wasFound)
        m_blockBeforeFound = block->currentIndex();
    // -1 for a size beyond the list: none of its entries is what is joined.
    block->setCurrentIndex(quill::ui::blockIndexOf(layout.blockSize));
    if (quill::ui::isPlainLayout(layout)) {
        m_found.reset();
        FoundLayout->clear();
        FoundLayout->setToolTip({});
        return;
    }
    m_found = layout;
    m_staleImage = staleImage;
    const QString text = QStringLiteral("По данным: %1").arg(quill::ui::layoutSummary(layout));
    FoundLayout->setText(text);
    FoundLayout->setToolTip(text);
}

void TForm1::dropFoundLayout()
{
    if (!m_found)
        return;
    m_found.reset();
    if (block->currentIndex() < 0)
        block->setCurrentIndex(m_blockBeforeFound);
    const QString text = QStringLiteral("Раскладка по данным сброшена: RAID-0 в порядке списка");
    FoundLayout->setText(text);
    FoundLayout->setToolTip(text);
}

int TForm1::blockToRemember() const
{
    return m_found ? m_blockBeforeFound : block->currentIndex();
}

void TForm1::AddLostMemberClick()
{
    dropFoundLayout();
    FileList->addItem(quill::ui::lostMemberItem());
}

std::vector<std::string> TForm1::listedImages(std::optional<std::size_t>* lost) const
{
    std::vector<std::string> images;
    for (int row = 0; row < FileList->count(); ++row) {
        const QListWidgetItem* item = FileList->item(row);
        if (quill::ui::isLostMember(item)) {
            if (lost != nullptr && !*lost)
                *lost = static_cast<std::size_t>(row);
            images.emplace_back(quill::join::MissingMember);
            continue;
        }
        std::string path = item->text().toStdString();
        // The detection reads the bare word as a lost member.
        if (path == quill::join::MissingMember)
            path = "./" + path;
        images.push_back(std::move(path));
    }
    return images;
}
