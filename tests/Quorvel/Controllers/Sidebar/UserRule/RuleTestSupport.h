#pragma once

// What the rule tests share: a delegate that records matches, conditions built as the condition
// editor builds them, and a small user rule that tags the messages it sees.

#include "Quorvel/Controllers/Sidebar/UserRule/FilterRuleDelegate.h"
#include "Quorvel/Controllers/Sidebar/UserRule/PredicateFilterRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleFilter.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Core/Predicate.h"
#include "Quorvel/Session/JSONCoding.h"
#include "tests/Quorvel/Core/RecordingProxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace RuleTesting {

using namespace Quorvel;

// The store on the real proxy, with libcurl as the client, for one test.
class RulesThroughProxy : public ::testing::Test, protected FlowStoreTesting::RecordingProxy {};

class MatchRecorder final : public FilterRuleDelegate {
public:
    void ruleDidMatch(std::int64_t id) override {
        std::lock_guard lock(mutex_);
        ids_.push_back(id);
    }
    std::vector<std::int64_t> ids() const {
        std::lock_guard lock(mutex_);
        return ids_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::int64_t> ids_;
};

// One comparison of a flow key path with a constant, under "and", as the condition editor
// writes a one-row condition.
inline UserFlowRuleFilter condition(std::string keyPath, Predicate::OperatorType operatorType, PredicateValue constant) {
    auto predicate = Predicate::andPredicate({Predicate::comparison(Predicate::Expression::keyPath(std::move(keyPath)),
                                                                    operatorType,
                                                                    Predicate::Expression::constant(std::move(constant)))});
    return *UserFlowRuleFilter::predicate(std::move(predicate));
}

inline UserFlowRuleFilter pathIs(std::string path) {
    return condition("request.url.path", Predicate::OperatorType::equalTo, PredicateValue::text(std::move(path)));
}

// A condition that no flow meets.
inline UserFlowRuleFilter noFlow() {
    return condition("request.method", Predicate::OperatorType::equalTo, PredicateValue::text("NO-SUCH-METHOD"));
}

// The rule under its condition, as the active list holds it.
inline std::shared_ptr<const FlowRule> underCondition(UserFlowRuleFilter filter, std::shared_ptr<const FlowRule> rule) {
    return std::make_shared<PredicateFilterRule>(std::move(filter), std::move(rule));
}

template <typename Content>
std::shared_ptr<const FlowRule> ruleFrom(const Content& content, UserFlowRuleFilter filter,
                                         std::weak_ptr<FilterRuleDelegate> delegate = {}) {
    return underCondition(std::move(filter), content.makeRule(std::move(delegate)));
}

// A user rule that logs "[Tag] request" or "[Tag] response" and adds the field "X-Tag: <name>"
// to every request and response it is asked about.
class TaggingRule final : public UserFlowRule {
public:
    TaggingRule(std::string name, std::weak_ptr<FilterRuleDelegate> delegate)
        : UserFlowRule(std::move(delegate)), name_(std::move(name)) {}

    Hooks actingHooks() const override { return requestHook | responseHook; }

    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& request) const override {
        return [delegate = delegate(), id = flow->id(), head = request.head, name = name_](RequestContinuation done) mutable {
            reportMatch(delegate, id);
            head.headers.setValue(name, "X-Tag");
            done(RuleRequestInterception::modify(std::move(head)), {"[Tag] request " + name});
        };
    }
    ResponseInterceptor interceptResponse(const std::shared_ptr<Flow>& flow,
                                          const CoreTolvan::ResponseData& response) const override {
        return [delegate = delegate(), id = flow->id(), head = response.head, name = name_](ResponseContinuation done) mutable {
            reportMatch(delegate, id);
            head.headers.setValue(name, "X-Tag");
            done(RuleResponseInterception::modify(std::move(head)), {"[Tag] response " + name});
        };
    }

private:
    std::string name_;
};

inline std::shared_ptr<const FlowRule> taggingRule(std::string name, UserFlowRuleFilter filter,
                                                   std::weak_ptr<FilterRuleDelegate> delegate = {}) {
    return underCondition(std::move(filter), std::make_shared<TaggingRule>(std::move(name), std::move(delegate)));
}

inline std::vector<std::string> logTexts(const Flow& flow) {
    std::vector<std::string> texts;
    for (const auto& log : flow.logs()) texts.push_back(log.content);
    return texts;
}

// Decodes a JSON text as Content, or fails the test with the decoding error.
template <typename Content>
Content decoded(std::string_view text) {
    const nlohmann::json document = parseJSONDocument(text);
    return Content::decode(JSONValueReader(document));
}

// The decoding error of a JSON text read as Content; fails the test when it decodes.
template <typename Content>
DecodingError decodingError(std::string_view text) {
    try {
        const nlohmann::json document = parseJSONDocument(text);
        (void)Content::decode(JSONValueReader(document));
    } catch (const DecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "decoded: " << text;
    return DecodingError(DecodingError::Kind::dataCorrupted, {}, "");
}

} // namespace RuleTesting
