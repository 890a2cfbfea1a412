#pragma once

#include "Quorvel/Core/PredicateValue.h"

#include <optional>
#include <string_view>

namespace Quorvel {

// The object a predicate is evaluated against, seen through its key paths
// ("request.url.host", "response.statusCode", "request.headerLines").
class PredicateKeyPathResolver {
public:
    virtual ~PredicateKeyPathResolver() = default;

    // The value at the key path: a none value when the object holds nothing there (a response
    // field before the response arrived), and no answer at all when the object has no such key
    // path. Called on whatever thread evaluates the predicate.
    virtual std::optional<PredicateValue> valueForKeyPath(std::string_view keyPath) const = 0;
};

} // namespace Quorvel
