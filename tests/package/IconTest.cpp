// The icon as the program carries it (Qt resources) and as the Windows build
// carries it (the .ico beside the PNGs): sizes, grey levels, transparency, and
// that both forms show the same picture.

#include "resources/ProgramIcon.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTest>

#include <array>

namespace {

const QString IcoPath = QStringLiteral(QUILL_ICON_DIR "/quillomere.ico");

QImage resourceImage(int size)
{
    return QImage(QStringLiteral(":/icons/quillomere-%1.png").arg(size)).convertToFormat(QImage::Format_ARGB32);
}

bool isOpaque(QRgb pixel)
{
    return qAlpha(pixel) == 255;
}

} // namespace

class IconTest : public QObject {
    Q_OBJECT

private slots:
    void everySizeIsAGreyResourceOfItsSize_data();
    void everySizeIsAGreyResourceOfItsSize();
    void largeImagesAreOpaqueWithALightPlatterOnBlack_data();
    void largeImagesAreOpaqueWithALightPlatterOnBlack();
    void smallImageHasATransparentPlatterRingAndANearBlackRest();
    void programIconOffersEverySize();
    void icoHoldsThreePaletteImagesWithMasks();
    void icoShowsTheSamePictureAsThePngs();
};

void IconTest::everySizeIsAGreyResourceOfItsSize_data()
{
    QTest::addColumn<int>("size");
    for (int size : {16, 32, 48}) {
        QTest::addRow("%d px", size) << size;
    }
}

void IconTest::everySizeIsAGreyResourceOfItsSize()
{
    QFETCH(int, size);
    const QImage image = resourceImage(size);
    QVERIFY2(!image.isNull(), "the resource is missing from the program");
    QCOMPARE(image.size(), QSize(size, size));
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (isOpaque(pixel)) {
                QVERIFY2(qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel),
                         qPrintable(QStringLiteral("pixel %1,%2 is not grey").arg(x).arg(y)));
            }
        }
    }
}

void IconTest::largeImagesAreOpaqueWithALightPlatterOnBlack_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("32 px") << 32;
    QTest::newRow("48 px") << 48;
}

void IconTest::largeImagesAreOpaqueWithALightPlatterOnBlack()
{
    QFETCH(int, size);
    const QImage image = resourceImage(size);
    int light = 0;
    int black = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const QRgb pixel = image.pixel(x, y);
            QVERIFY2(isOpaque(pixel), qPrintable(QStringLiteral("pixel %1,%2 is not opaque").arg(x).arg(y)));
            light += qGray(pixel) >= 160 ? 1 : 0;
            black += qGray(pixel) == 0 ? 1 : 0;
        }
    }
    // The platter takes about 40 % of the square and the black ground shows
    // around it; a blank or inverted drawing fails one of the two.
    QVERIFY2(light * 4 > size * size, qPrintable(QStringLiteral("only %1 light pixels").arg(light)));
    QVERIFY2(black * 10 > size * size, qPrintable(QStringLiteral("only %1 black pixels").arg(black)));
    // The spindle sits inside the light platter, so the row through the
    // platter's centre goes dark, light, dark from the left edge to it.
    const int centre = size * 44 / 100;
    int changes = 0;
    bool wasLight = false;
    for (int x = 0; x <= centre; ++x) {
        const bool isLight = qGray(image.pixel(x, centre)) >= 160;
        changes += isLight != wasLight ? 1 : 0;
        wasLight = isLight;
    }
    QCOMPARE(changes, 2);
}

void IconTest::smallImageHasATransparentPlatterRingAndANearBlackRest()
{
    const QImage image = resourceImage(16);
    int transparent = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const QRgb pixel = image.pixel(x, y);
            QVERIFY2(qAlpha(pixel) == 0 || qAlpha(pixel) == 255, "the mask of an icon has one bit per pixel");
            if (isOpaque(pixel)) {
                QVERIFY2(qGray(pixel) <= 40, qPrintable(QStringLiteral("pixel %1,%2 is not near-black").arg(x).arg(y)));
            } else {
                ++transparent;
            }
        }
    }
    QVERIFY2(transparent > 0, "no pixel is transparent");
    // Spindle opaque, ring around it transparent, the square around the
    // platter opaque up to its corners.
    QVERIFY(isOpaque(image.pixel(7, 7)));
    QVERIFY(!isOpaque(image.pixel(4, 7)));
    QVERIFY(isOpaque(image.pixel(0, 7)));
    for (const QPoint corner : {QPoint(0, 0), QPoint(15, 0), QPoint(0, 15), QPoint(15, 15)}) {
        QVERIFY2(isOpaque(image.pixel(corner)), qPrintable(QStringLiteral("corner %1,%2").arg(corner.x()).arg(corner.y())));
    }
}

void IconTest::programIconOffersEverySize()
{
    const QList<QSize> sizes = quill::resources::programIcon().availableSizes();
    QCOMPARE(sizes.size(), 3);
    for (int size : {16, 32, 48}) {
        QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QStringLiteral("no %1 px image").arg(size)));
    }
}

void IconTest::icoHoldsThreePaletteImagesWithMasks()
{
    QFile file(IcoPath);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray ico = file.readAll();
    // Byte by byte: GCC's bounds check cannot see the size checks below and
    // takes an unaligned load from constData() for one past an empty array.
    const auto byteAt = [&](qsizetype at) { return quint32(quint8(ico.at(at))); };
    const auto u16 = [&](qsizetype at) { return quint16(byteAt(at) | byteAt(at + 1) << 8); };
    const auto u32 = [&](qsizetype at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
    QVERIFY(ico.size() >= 6);
    QCOMPARE(u16(2), quint16(1)); // an icon, not a cursor
    QCOMPARE(u16(4), quint16(3));
    const std::array<int, 3> sizes{16, 32, 48};
    for (int i = 0; i < 3; ++i) {
        const qsizetype entry = 6 + 16 * i;
        QVERIFY(ico.size() >= entry + 16);
        const int size = sizes[static_cast<std::size_t>(i)];
        QCOMPARE(int(quint8(ico[entry])), size);
        QCOMPARE(int(quint8(ico[entry + 1])), size);
        QCOMPARE(u16(entry + 6), quint16(8));
        const quint32 length = u32(entry + 8);
        const quint32 offset = u32(entry + 12);
        QVERIFY(offset + length <= quint32(ico.size()));
        // BITMAPINFOHEADER: height counts the colour rows and the mask rows.
        QCOMPARE(u32(offset), quint32(40));
        QCOMPARE(u32(offset + 8), quint32(2 * size));
        QCOMPARE(u16(offset + 14), quint16(8));
        const auto rowBytes = [](int bits) { return ((bits + 31) / 32) * 4; };
        const quint32 expected = 40 + 256 * 4 + quint32(size * rowBytes(8 * size) + size * rowBytes(size));
        QCOMPARE(length, expected);
    }
}

void IconTest::icoShowsTheSamePictureAsThePngs()
{
    QImageReader reader(IcoPath);
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    QCOMPARE(reader.imageCount(), 3);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage fromIco = reader.read().convertToFormat(QImage::Format_ARGB32);
        const QImage fromPng = resourceImage(fromIco.width());
        QCOMPARE(fromIco.size(), fromPng.size());
        for (int y = 0; y < fromIco.height(); ++y) {
            for (int x = 0; x < fromIco.width(); ++x) {
                const QRgb a = fromIco.pixel(x, y);
                const QRgb b = fromPng.pixel(x, y);
                const bool same = qAlpha(a) == qAlpha(b) && (!isOpaque(a) || a == b);
                QVERIFY2(same, qPrintable(QStringLiteral("%1 px image differs at %2,%3").arg(fromIco.width()).arg(x).arg(y)));
            }
        }
    }
}

QTEST_MAIN(IconTest)
#include "IconTest.moc"
