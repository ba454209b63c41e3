#pragma once

#include <QTranslator>

// Serves AppTranslations to Qt's own lookup (qsTrId / qsTr in QML,
// QCoreApplication::translate), so views and LanguageController agree. A key
// the table lacks is left to Qt, which shows the key itself.
class AppTranslator : public QTranslator {
    Q_OBJECT
public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* sourceText,
                      const char* disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override { return false; }
};
