// Windows ignores a manifest setting that sits in the wrong XML namespace and
// refuses to start a program whose manifest is not well-formed; neither shows
// on Linux, so both are checked here.

#include <QFile>
#include <QSet>
#include <QTest>
#include <QXmlStreamReader>

namespace {

// Namespaces are compared as whole strings; the prefix an element carries in the manifest plays no
// part.
const QString Asm1 = QStringLiteral("urn:schemas-microsoft-com:asm.v1");
const QString Asm3 = QStringLiteral("urn:schemas-microsoft-com:asm.v3");
const QString Compatibility = QStringLiteral("urn:schemas-microsoft-com:compatibility.v1");

} // namespace

class ManifestTest : public QObject {
    Q_OBJECT

private slots:
    void manifestIsWellFormedAndEachSettingSitsInItsNamespace();
};

// Collects the settings in one pass and compares them after the loop. An identity, execution level
// or supportedOS entry in another namespace matches no branch, so its variable keeps the initial
// null or empty value and the comparison fails.
void ManifestTest::manifestIsWellFormedAndEachSettingSitsInItsNamespace()
{
    QFile file(QStringLiteral(QUILL_MANIFEST));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QXmlStreamReader xml(&file);

    // Null also means that no element has been seen yet, which is how the loop recognises the
    // root.
    QString rootNamespace;
    QString commonControlsVersion;
    QString executionLevel;
    QString uiAccess;
    QSet<QString> supportedOs;
    bool dpiDeclared = false;
    bool inDependency = false;
    while (!xml.atEnd()) {
        xml.readNext();
        // An assemblyIdentity can also stand directly under the root to name the program itself.
        // Clearing the flag keeps such an element after the dependency from being considered.
        if (xml.isEndElement() && xml.name() == u"dependentAssembly") {
            inDependency = false;
        }
        if (!xml.isStartElement()) {
            continue;
        }
        const auto ns = xml.namespaceUri();
        const auto name = xml.name();
        const auto attributes = xml.attributes();
        if (rootNamespace.isNull()) {
            QCOMPARE(name, u"assembly");
            rootNamespace = ns.toString();
        } else if (name == u"dependentAssembly" && ns == Asm1) {
            inDependency = true;
        } else if (name == u"assemblyIdentity" && ns == Asm1 && inDependency
                   && attributes.value(QLatin1StringView("name")) == u"Microsoft.Windows.Common-Controls"
                   && attributes.value(QLatin1StringView("publicKeyToken")) == u"6595b64144ccf1df") {
            commonControlsVersion = attributes.value(QLatin1StringView("version")).toString();
        } else if (name == u"requestedExecutionLevel" && ns == Asm3) {
            executionLevel = attributes.value(QLatin1StringView("level")).toString();
            uiAccess = attributes.value(QLatin1StringView("uiAccess")).toString();
        } else if (name == u"supportedOS" && ns == Compatibility) {
            supportedOs.insert(attributes.value(QLatin1StringView("Id")).toString());
        } else if (name == u"dpiAware" || name == u"dpiAwareness") {
            // Matched by name in whatever namespace, since a single declaration is enough to fail
            // the test.
            dpiDeclared = true;
        }
    }
    // A syntax error also ends the loop, because atEnd() then returns true. Checking it first
    // reports the place of the error instead of a value that was not reached.
    QVERIFY2(!xml.hasError(), qPrintable(QStringLiteral("line %1: %2").arg(xml.lineNumber()).arg(xml.errorString())));

    QCOMPARE(rootNamespace, Asm1);
    QCOMPARE(commonControlsVersion, QStringLiteral("6.0.0.0"));
    QCOMPARE(executionLevel, QStringLiteral("asInvoker"));
    QCOMPARE(uiAccess, QStringLiteral("false"));
    const QSet<QString> vistaTo10{
        QStringLiteral("{e2011457-1546-43c5-a5fe-008deee3d3f0}"),
        QStringLiteral("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"),
        QStringLiteral("{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"),
        QStringLiteral("{1f676c76-80e1-4239-95bb-83d0f6d0da78}"),
        QStringLiteral("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
    };
    // Comparing sets fails on a missing Id as well as on an extra one; order and repetition do not
    // count.
    QCOMPARE(supportedOs, vistaTo10);
    QVERIFY2(!dpiDeclared, "the program must leave DPI scaling of its window to the system");
}

QTEST_GUILESS_MAIN(ManifestTest)
#include "ManifestTest.moc"
