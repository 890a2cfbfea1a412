#pragma once

#include <string_view>

namespace Quorvel::JSONDocumentText {

// Whether a JSON writer's compact text (`written`, as a script's JSON.stringify makes it) is the
// value of another text (`source`, a body as it came) without making either value: the two are
// read side by side, texts compared by the characters they stand for and numbers by the double
// they parse to (what a script's parser makes of them), the whitespace of `source` skipped.
//
// The script's parser keeps an object's members in its own order (names that are array indices
// first, ascending, a name given twice once); where `source` has them in another order it reads
// differently from what that parser would write back, and only the parser can tell.
enum class Sameness {
    same,      // `source` is a JSON document of the same value, its members in the same order
    different, // it is not: `written` is not what parsing `source` and writing it gives
    undecided, // they differ where `source` has an object whose members the parser may reorder
};
Sameness compare(std::string_view source, std::string_view written);

} // namespace Quorvel::JSONDocumentText
