#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/FilterRuleDelegate.h"
#include "Quorvel/Core/FlowRule.h"

#include <cstdint>
#include <memory>

namespace Quorvel {

// A rule made from the user's rule content. Its delegate is fixed when it is made: rule values
// are shared between the lists of flows in flight and never change. The delegate may go away
// while the rule lives (its user rule was edited or removed); the rule then reports no match
// and otherwise works as before.
class UserFlowRule : public FlowRule {
public:
    // The four points of an exchange at which a rule may act.
    enum Hook : unsigned {
        requestHeadHook = 1u << 0,
        requestHook = 1u << 1,
        responseHeadHook = 1u << 2,
        responseHook = 1u << 3,
    };
    using Hooks = unsigned;
    static constexpr Hooks allHooks = requestHeadHook | requestHook | responseHeadHook | responseHook;

    const std::weak_ptr<FilterRuleDelegate>& delegate() const { return delegate_; }

    // The hooks that may answer an interceptor; every other hook answers none whatever the flow.
    // The condition around the rule is not evaluated for hooks outside this set.
    virtual Hooks actingHooks() const { return allHooks; }

    // When the rule acts on responses other than by their head alone.
    bool needsWholeResponse(const std::shared_ptr<Flow>& flow) const override;

    // Tells the delegate, when it still exists, that a rule acts on the flow.
    static void reportMatch(const std::weak_ptr<FilterRuleDelegate>& delegate, std::int64_t flowId);

protected:
    explicit UserFlowRule(std::weak_ptr<FilterRuleDelegate> delegate) : delegate_(std::move(delegate)) {}

private:
    const std::weak_ptr<FilterRuleDelegate> delegate_;
};

} // namespace Quorvel
