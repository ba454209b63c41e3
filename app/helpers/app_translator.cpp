/*
 * Answers Qt's lookups by source text alone; context, disambiguation and count are ignored.
 */
#include "app_translator.h"

#include "app_translations.h"

QString AppTranslator::translate(const char*, const char* sourceText, const char*, int) const
{
    if (!sourceText)
        return {};
    return AppTranslations::current().value(QString::fromUtf8(sourceText));
}
