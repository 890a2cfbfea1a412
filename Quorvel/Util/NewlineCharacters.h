#pragma once

#include <QChar>

namespace Quorvel {

// The platform's newline set: line feed, vertical tab, form feed, carriage return, NEL, and the
// line and paragraph separators.
inline bool isNewlineCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x0a && u <= 0x0d) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

} // namespace Quorvel
