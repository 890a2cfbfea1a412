/*
 * Appends styled text, growing the last run when the style repeats, so runs stay back to back and
 * cover it.
 */
#include "Quorvel/CodeGenerators/GeneratedCode.h"

namespace Quorvel {

void StyledText::append(std::string_view piece, CodeStyle style) {
    if (piece.empty()) return;
    if (!runs.empty() && runs.back().style == style) {
        runs.back().length += piece.size();
    } else {
        runs.push_back({text.size(), piece.size(), style});
    }
    text.append(piece);
}

} // namespace Quorvel
