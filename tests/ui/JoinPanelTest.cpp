// The progress panel as a join's observer, fed a run's calls directly: what
// the user sees whenever the window gets to paint it.
#include "ui/JoinPanel.h"
#include "join/Join.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <set>

namespace {

// What the panel shows at one moment at which events are processed.
struct Shown {
    int bar = 0;
    int barMaximum = 0;
    QString barText;
    QString percent;
};

struct PanelFixture {
    PanelFixture()
        : panelWidget(new QWidget(&window)), sizeOne(new QLabel(panelWidget)),
          sizeMax(new QLabel(panelWidget)), sizeCurrent(new QLabel(panelWidget)),
          percent(new QLabel(panelWidget)), bar(new QProgressBar(panelWidget)),
          cancel(new QPushButton(panelWidget)),
          panel(
              {panelWidget, sizeOne, sizeMax, sizeCurrent, percent, bar, cancel},
              [this] { record(); }, '.')
    {
        bar->setTextVisible(true);
        panelWidget->hide();
    }

    void record()
    {
        if (!panelWidget->isHidden())
            shown.push_back({bar->value(), bar->maximum(), bar->text(), percent->text()});
    }

    QWidget window;
    QWidget* panelWidget;
    QLabel* sizeOne;
    QLabel* sizeMax;
    QLabel* sizeCurrent;
    QLabel* percent;
    QProgressBar* bar;
    QPushButton* cancel;
    quill::ui::JoinPanel panel;
    std::vector<Shown> shown;
};

} // namespace

class JoinPanelTest : public QObject {
    Q_OBJECT

private slots:
    void theBarAndThePercentageShowTheSameMoment_data();
    void theBarAndThePercentageShowTheSameMoment();
};

void JoinPanelTest::theBarAndThePercentageShowTheSameMoment_data()
{
    QTest::addColumn<int>("stripes");
    // After these stripes the join waits for a slow member, or for the
    // flush after its last stripe, and the window paints the panel.
    QTest::addColumn<QList<int>>("waits");
    QTest::addColumn<QList<int>>("barsShown");
    QTest::newRow("before the first checkpoint")
        << 1000 << QList<int>{41} << QList<int>{0, 233, 489, 745};
    QTest::newRow("between checkpoints")
        << 1000 << QList<int>{300, 600, 871} << QList<int>{233, 489, 745, 233, 489, 745};
    QTest::newRow("the flush after the last stripe")
        << 1000 << QList<int>{1000} << QList<int>{233, 489, 745, 745};
}

void JoinPanelTest::theBarAndThePercentageShowTheSameMoment()
{
    QFETCH(int, stripes);
    QFETCH(QList<int>, waits);
    QFETCH(QList<int>, barsShown);
    constexpr std::int64_t Block = 512;
    const quill::join::JoinPlan plan = quill::join::makePlan({{"a.img", "b.img"}, Block}, "out.img",
                                                             {stripes * Block, stripes * Block});
    PanelFixture fixture;
    quill::join::JoinProgress progress;
    progress.stripeCount = plan.stripeCount();

    fixture.panel.sizesAnnounced(plan);
    fixture.panel.runStarted(plan);
    // A checkpoint after each stripe that leaves the low 8 bits of the
    // stripes left all set, as the join calls it.
    std::int64_t left = stripes;
    std::multiset<int> waitsAfter(waits.begin(), waits.end());
    for (int done = 1; done <= stripes; ++done) {
        progress.stripesDone = done;
        progress.bytesWritten = done * 2 * Block;
        fixture.panel.stripeDone(progress);
        if ((--left & 0xFF) == 0xFF)
            fixture.panel.checkpoint(progress);
        for (auto n = waitsAfter.count(done); n > 0; --n)
            fixture.panel.waiting(progress);
    }
    fixture.panel.runEnded(progress);

    QList<int> bars;
    for (const Shown& shown : fixture.shown) {
        bars << shown.bar;
        // "0%" until the first checkpoint, as sizes announced leaves it.
        QCOMPARE(shown.percent, shown.bar == 0
                                    ? QStringLiteral("0%")
                                    : quill::ui::percentText(shown.bar, shown.barMaximum, '.'));
        QCOMPARE(shown.barText, shown.percent);
    }
    std::sort(bars.begin(), bars.end());
    std::sort(barsShown.begin(), barsShown.end());
    QCOMPARE(bars, barsShown);
    QVERIFY(fixture.panelWidget->isHidden());
    QCOMPARE(fixture.bar->value(), stripes);
}

QTEST_MAIN(JoinPanelTest)
#include "JoinPanelTest.moc"
