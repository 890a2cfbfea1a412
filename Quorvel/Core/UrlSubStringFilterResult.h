#pragma once

#include "Quorvel/Core/CommonFlowFilter.h"

#include <string>
#include <string_view>

namespace Quorvel {

// The search field's filter: the flows whose request URL text contains `substring`, without
// regard to case by the rules of the user's locale. A new one is made for every change of the
// search text, so making it over a large store must stay quick.
class UrlSubStringFilterResult final : public CommonFlowFilter {
    Q_OBJECT

public:
    UrlSubStringFilterResult(FlowStore& store, std::string substring);
    // The same, made while `earlier` is current over the same store: when it passes every flow
    // this one would (the new text, folded, contains its text), only its flows are read again,
    // as when the user types on after the text searched so far.
    UrlSubStringFilterResult(FlowStore& store, std::string substring, const UrlSubStringFilterResult& earlier);

    const std::string& substring() const { return substring_; }

    Flow::Status activeStatus() const override { return Flow::Status::requestHeaders; }
    bool filter(const Flow& flow) const override;

    // Whether the text contains `substring` without regard to case; an empty substring is found
    // nowhere.
    bool containsSubstring(std::string_view text) const;
    // Whether every text this filter passes also passes `other`.
    bool narrows(const UrlSubStringFilterResult& other) const;

protected:
    // Reads ahead the URL texts of the next flows while one is tested.
    FlowIds initialFlowIds(const std::vector<std::shared_ptr<Flow>>& flows) const override;

private:
    const std::string substring_;
    // Case-folded once, so that each test folds only the URL.
    std::string foldedSubstring_;
    // Turkish and Azerbaijani fold the dotted and dotless i apart.
    bool turkic_ = false;
};

} // namespace Quorvel
