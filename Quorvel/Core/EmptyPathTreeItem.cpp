/*
 * Builds a path segment whose value is the empty string.
 */
#include "Quorvel/Core/EmptyPathTreeItem.h"

namespace Quorvel {

EmptyPathTreeItem::EmptyPathTreeItem() : URLHierarchyPathSegment(std::string()) {}

EmptyPathTreeItem::~EmptyPathTreeItem() = default;

} // namespace Quorvel
