/*
 * Formats counts in the default locale; exactly 1 takes the singular form, while 0 and negative
 * counts take the plural.
 */
#include "Quorvel/Util/CountText.h"

#include <QLocale>

namespace Quorvel {

QString countText(std::int64_t count) {
    return QLocale().toString(static_cast<qlonglong>(count));
}

QString countedNoun(std::int64_t count, const QString& one, const QString& many) {
    return countText(count) + QLatin1Char(' ') + (count == 1 ? one : many);
}

} // namespace Quorvel
