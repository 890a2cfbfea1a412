#pragma once

// Shared by the filter tests: predicates written briefly, a counter of a filter's change
// notifications, and flows made as files hold them.

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/Predicate.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace FilterTesting {

using namespace Quorvel;
using Op = Predicate::OperatorType;
using Modifier = Predicate::Modifier;

inline constexpr Predicate::Options exact{};
inline constexpr Predicate::Options caseless{true, false};

inline Predicate cmp(const char* keyPath, Op op, PredicateValue value, Predicate::Options options = exact,
                     Modifier modifier = Modifier::direct) {
    return Predicate::comparison(Predicate::Expression::keyPath(keyPath), op,
                                 Predicate::Expression::constant(std::move(value)), modifier, options);
}

inline PredicateValue text(const char* value) { return PredicateValue::text(value); }
inline PredicateValue integer(std::int64_t value) { return PredicateValue::integer(value); }

// Counts the notifications of one signal of an object.
class SignalCounter {
public:
    template <typename Object, typename Signal>
    SignalCounter(Object* object, Signal signal) {
        connection_ = QObject::connect(object, signal, [this] { ++count; });
    }
    ~SignalCounter() { QObject::disconnect(connection_); }
    SignalCounter(const SignalCounter&) = delete;
    SignalCounter& operator=(const SignalCounter&) = delete;

    int take() {
        const int value = count;
        count = 0;
        return value;
    }

    int count = 0;

private:
    QMetaObject::Connection connection_;
};

// A flow as a session or HAR file gives it: a request head and, when given, a whole response.
inline std::shared_ptr<Flow> fileFlow(const std::string& url, std::optional<std::uint32_t> status = std::nullopt,
                                      std::optional<Flow::Origin> origin = std::nullopt) {
    auto request = Flow::HttpRequest::make(url, "GET", {}, "HTTP/1.1");
    request->setBody(Flow::HttpMessage::Body::initWithData({}, std::string(), std::nullopt));
    auto flow = Flow::make(-1, std::move(request), std::nullopt);
    if (status) {
        auto response = Flow::HttpResponse::make(*status, {{"Content-Type", "application/json"}}, "OK", "HTTP/1.1", nullptr);
        flow->setResponse(response);
        response->setBody(Flow::HttpMessage::Body::initWithData({'{', '}'}, std::string("{}"), response->mime()));
    }
    flow->setOrigin(std::move(origin));
    return flow;
}

} // namespace FilterTesting
