#include "language_controller.h"

#include "helpers/app_translations.h"

QString LanguageController::translate(const QString& key) const
{
    return AppTranslations::current().value(key, key);
}
