#pragma once

#include "Quorvel/Core/RuleRequestInterception.h"
#include "Quorvel/Core/RuleResponseInterception.h"

#include <functional>
#include <memory>
#include <variant>

namespace Quorvel {

class FlowHttpMessageBody;

// Why a flow is being edited: a breakpoint holds its request or its response (with the callback
// that resumes the held rule chain), or the user composes it. Immutable once made.
class FlowEditing {
public:
    // The request is held before it is sent; the callback resumes the chain with the answer.
    struct BreakOnRequest {
        std::function<void(RuleRequestInterception)> callback;
    };
    // The response is held before it reaches the client.
    struct BreakOnResponse {
        std::function<void(RuleResponseInterception)> callback;
    };
    // A request the user composes.
    struct Composing {};

    using EditingType = std::variant<BreakOnRequest, BreakOnResponse, Composing>;

    explicit FlowEditing(EditingType type) : type_(std::move(type)) {}

    static std::shared_ptr<const FlowEditing> breakOnRequest(std::function<void(RuleRequestInterception)> callback) {
        return std::make_shared<const FlowEditing>(EditingType{BreakOnRequest{std::move(callback)}});
    }
    static std::shared_ptr<const FlowEditing> breakOnResponse(std::function<void(RuleResponseInterception)> callback) {
        return std::make_shared<const FlowEditing>(EditingType{BreakOnResponse{std::move(callback)}});
    }
    static std::shared_ptr<const FlowEditing> composing() {
        return std::make_shared<const FlowEditing>(EditingType{Composing{}});
    }

    const EditingType& type() const { return type_; }
    // A breakpoint holds the flow: continue and abort are offered.
    bool isBreakpoint() const { return !std::holds_alternative<Composing>(type_); }

    // The same editing, with the body the hold shows: one still shown at the answer was left as
    // it came, and goes on as the held message has it.
    std::shared_ptr<const FlowEditing> showing(std::shared_ptr<const FlowHttpMessageBody> body) const {
        auto editing = std::make_shared<FlowEditing>(*this);
        editing->heldBody_ = std::move(body);
        return editing;
    }
    const std::shared_ptr<const FlowHttpMessageBody>& heldBody() const { return heldBody_; }

private:
    EditingType type_;
    std::shared_ptr<const FlowHttpMessageBody> heldBody_;
};

} // namespace Quorvel
