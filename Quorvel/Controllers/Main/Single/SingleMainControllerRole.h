#pragma once

namespace Quorvel {

// Where a single-flow pane and its parts live: the main window's inspector or a composer window.
// The single-flow pane takes it as its nested `Role`.
enum class SingleMainControllerRole { mainView, composer };

} // namespace Quorvel
