// What a flow answers for the key paths that saved filters and rule conditions name.

#include "FilterTestSupport.h"

#include "Quorvel/Core/FlowKeyPathResolver.h"

#include <gtest/gtest.h>

using namespace FilterTesting;

namespace {

// The URL carries an explicit port, an escaped letter, a query and a fragment, so each URL key
// path has something distinct to answer. There is no response or error; a test that needs them
// adds them.
std::shared_ptr<Flow> sampleFlow() {
    auto request = Flow::HttpRequest::make("https://api.example.com:8443/v1/caf%C3%A9/list.json?page=2#top", "POST",
                                           {{"Host", "api.example.com:8443"}, {"X-Debug", "1"}}, "HTTP/1.1");
    request->setBody(Flow::HttpMessage::Body::initWithData({'a', 'b', 'c'}, std::string("abc"), std::nullopt));
    return Flow::make(7, std::move(request), std::nullopt);
}

// The response says HTTP/1.0 where the request says HTTP/1.1, which shows whose version an answer
// came from. The body takes the type the response already has from its header.
void addResponse(Flow& flow) {
    auto response = Flow::HttpResponse::make(404, {{"Content-Type", "text/plain"}}, "Not Found", "HTTP/1.0", nullptr);
    flow.setResponse(response);
    response->setBody(Flow::HttpMessage::Body::initWithData({'g', 'o', 'n', 'e'}, std::string("gone"), response->mime()));
}

} // namespace

TEST(FlowKeyPathResolverTest, AnswersTheFlowsProperties) {
    auto flow = sampleFlow();
    addResponse(*flow);
    flow->setError(std::string("Upstream failed"));
    const FlowKeyPathResolver resolver(*flow);
    // The pairs that are easy to mix up differ in value: `host` keeps the port and `hostName`
    // drops it, `path` is decoded and `undecodedPath` keeps `%C3%A9`, and the flow's own
    // `httpVersion` is the response's. `query` and `fragment` include their leading `?` and `#`.
    const std::vector<std::pair<const char*, PredicateValue>> expected{
        {"id", integer(7)},
        {"isImportedBoolString", text("false")},
        {"error", text("Upstream failed")},
        {"httpVersion", text("HTTP/1.0")},
        {"request.urlString", text("https://api.example.com:8443/v1/caf%C3%A9/list.json?page=2#top")},
        {"request.method", text("POST")},
        {"request.httpVersion", text("HTTP/1.1")},
        {"request.headerLines", PredicateValue::list({text("Host: api.example.com:8443"), text("X-Debug: 1")})},
        {"request.body.size", integer(3)},
        {"request.body.string", text("abc")},
        {"request.url.scheme", text("https")},
        {"request.url.schemeComponent", text("https://")},
        {"request.url.host", text("api.example.com:8443")},
        {"request.url.hostName", text("api.example.com")},
        {"request.url.port", integer(8443)},
        {"request.url.portComponent", text(":8443")},
        {"request.url.completePath", text("/v1/caf%C3%A9/list.json?page=2#top")},
        {"request.url.path", text("/v1/caf\u00e9/list.json")},
        {"request.url.undecodedPath", text("/v1/caf%C3%A9/list.json")},
        {"request.url.fileName", text("list.json")},
        {"request.url.query", text("?page=2")},
        {"request.url.fragment", text("#top")},
        {"response.statusCode", integer(404)},
        {"response.reason", text("Not Found")},
        {"response.httpVersion", text("HTTP/1.0")},
        {"response.headerLines", PredicateValue::list({text("Content-Type: text/plain")})},
        {"response.body.size", integer(4)},
        {"response.body.string", text("gone")},
    };
    for (const auto& [keyPath, value] : expected) {
        EXPECT_EQ(resolver.valueForKeyPath(keyPath), value) << keyPath;
    }
    // Ties the table to the resolver's own list: a key path added there without a row here makes
    // the counts differ.
    EXPECT_EQ(FlowKeyPathResolver::knownKeyPaths().size(), expected.size()) << "every key path is checked above";
}

TEST(FlowKeyPathResolverTest, MissingPartsAreNoneAndUnknownKeyPathsHaveNoAnswer) {
    // A relative URL has no scheme or port, and the request has no body, so these key paths are
    // known but have nothing to give.
    auto flow = Flow::make(1, Flow::HttpRequest::make("/relative", "GET", {}, "HTTP/1.1"), std::nullopt);
    const FlowKeyPathResolver resolver(*flow);
    for (const char* keyPath : {"error", "request.body.size", "request.body.string", "request.url.scheme", "request.url.port",
                                "response.statusCode", "response.reason", "response.headerLines", "response.body.size",
                                "response.body.string"}) {
        // The answer is a present optional holding the none value. That differs from
        // `std::nullopt`, which stands for a key path the resolver doesn't know.
        EXPECT_EQ(resolver.valueForKeyPath(keyPath), PredicateValue::none()) << keyPath;
    }
    // The request exists, so its missing headers are an empty list; the response's header lines
    // above are none because there is no response.
    EXPECT_EQ(resolver.valueForKeyPath("request.headerLines"), PredicateValue::list({}));
    // Prefixes of known key paths, another letter case and a trailing dot must not match: lookup
    // takes the exact full name.
    for (const char* keyPath : {"", "request", "request.url", "Request.method", "request.url.host.", "response.body", "status"}) {
        EXPECT_EQ(resolver.valueForKeyPath(keyPath), std::nullopt) << keyPath;
    }
}

TEST(FlowKeyPathResolverTest, EvaluatesEditorPredicates) {
    auto flow = sampleFlow();
    const FlowKeyPathResolver resolver(*flow);
    // The pattern ends in `.com`, so it fits `hostName` but would not fit `host`, which ends in
    // `:8443`. With the `any` modifier a single matching header line is enough, here `X-Debug: 1`
    // compared without case.
    EXPECT_TRUE(Predicate::andPredicate({cmp("request.url.hostName", Op::like, text("*.EXAMPLE.com"), caseless),
                                         cmp("request.headerLines", Op::equalTo, text("x-debug: 1"), caseless, Modifier::any)})
                    .evaluate(resolver));
    // With no status code, "not equal to 200" holds but "less than 600" does not, and the second
    // makes the conjunction false. The check after this one runs the first condition alone to show
    // that it is true.
    EXPECT_FALSE(Predicate::andPredicate({cmp("response.statusCode", Op::notEqualTo, integer(200)),
                                          cmp("response.statusCode", Op::lessThan, integer(600))})
                     .evaluate(resolver))
        << "no response: a status code compares with nothing";
    EXPECT_TRUE(Predicate::andPredicate({cmp("response.statusCode", Op::notEqualTo, integer(200))}).evaluate(resolver));
    // The first condition is true by itself, as the host contains `example`, so the false result
    // can only come from `request.url.nope`.
    EXPECT_FALSE(Predicate::andPredicate({cmp("request.url.host", Op::contains, text("example")), cmp("request.url.nope", Op::contains, text("x"))})
                     .evaluate(resolver))
        << "an unknown key path makes the whole predicate false";
}
