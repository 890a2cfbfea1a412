#include "CoreTolvan/HTTP/HTTPParser.h"

#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <http_parser.h>

namespace CoreTolvan {

namespace {

// Length of the well-formed UTF-8 sequence starting at `p` (1 to 4), or 0 when the bytes there
// do not begin one; `available` bounds the look-ahead.
std::size_t utf8SequenceLength(const std::uint8_t* p, std::size_t available)
{
    const std::uint8_t lead = p[0];
    std::size_t needed;
    std::uint8_t low = 0x80, high = 0xBF; // range of the second byte
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    std::size_t i = 1;
    for (; i < needed && i < available; ++i) {
        const std::uint8_t c = p[i];
        const bool ok = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok)
            break;
    }
    return i == needed ? needed : 0;
}

// Length of the leading run of well-formed UTF-8; ASCII, which header text nearly always is,
// is checked eight bytes at a time.
std::size_t wellFormedPrefix(const std::uint8_t* p, std::size_t size)
{
    std::size_t i = 0;
    while (i < size) {
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= size)
            break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(p + i, size - i);
        if (length == 0)
            return i;
        i += length;
    }
    return size;
}

// Bytes as UTF-8 text, or nothing when they are not well-formed.
std::optional<std::string> decodeUtf8Strict(std::span<const std::uint8_t> bytes)
{
    if (wellFormedPrefix(bytes.data(), bytes.size()) != bytes.size())
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Copies as bytes: inserting a range of char into a byte vector would convert one at a time.
void appendBytes(std::vector<std::uint8_t>& buffer, const char* at, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
    buffer.insert(buffer.end(), bytes, bytes + length);
}

std::span<const std::uint8_t> asBytes(const char* at, std::size_t length)
{
    return {reinterpret_cast<const std::uint8_t*>(at), length};
}

} // namespace

HttpParserExecuteError::HttpParserExecuteError(std::string name, std::string errorDescription)
    : name_(std::move(name))
    , errorDescription_(std::move(errorDescription))
    , description_("HTTPParser Error (" + name_ + ") " + errorDescription_)
{
}

struct HTTPParser::Impl {
    // One header name or value being collected. Pieces alternate name, value, name, value, so
    // the parity of their count tells which part comes last. A piece points into the caller's
    // bytes while execute runs and is copied into `headerBytes` before those bytes go away; the
    // copied pieces always come first, in order, so the last of them ends `headerBytes`.
    struct Piece {
        const std::uint8_t* external; // into the bytes being executed, or null once copied
        std::size_t begin;            // in `headerBytes`, once copied
        std::size_t length;
    };

    http_parser state{};
    HTTPParser* owner = nullptr; // not owned; cleared when the parser is destroyed
    HttpParserDelegateBase* delegate = nullptr; // not owned
    HttpRequestParserDelegate* requestDelegate = nullptr;
    HttpResponseParserDelegate* responseDelegate = nullptr;
    bool executing = false;
    // An exception a delegate threw; the library is paused and execute throws it on.
    std::exception_ptr delegateError;

    // The request target or reason phrase of the current message.
    std::vector<std::uint8_t> startLineData;
    // Names and values of the current head; only while `collectingHeaders`, so that trailer
    // lines after a chunked body are left out of every head.
    bool collectingHeaders = false;
    std::vector<std::uint8_t> headerBytes;
    std::vector<Piece> pieces;
    std::size_t firstExternal = 0; // pieces before this one are copied

    static Impl& of(http_parser* parser) { return *static_cast<Impl*>(parser->data); }

    // Exceptions must not unwind through the C library.
    template <typename Call>
    static int guarded(http_parser* parser, Call&& call)
    {
        try {
            return call();
        } catch (...) {
            of(parser).delegateError = std::current_exception();
            http_parser_pause(parser, 1);
            return 0;
        }
    }

    // Copies every piece that still points into the caller's bytes.
    void copyExternalPieces()
    {
        for (; firstExternal < pieces.size(); ++firstExternal) {
            Piece& piece = pieces[firstExternal];
            piece.begin = headerBytes.size();
            headerBytes.insert(headerBytes.end(), piece.external, piece.external + piece.length);
            piece.external = nullptr;
        }
    }

    void appendPiece(const char* at, std::size_t length, bool isValue)
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
        const bool lastIsValue = pieces.size() % 2 == 0;
        if (pieces.empty() || lastIsValue != isValue) {
            if (isValue && pieces.empty())
                pieces.push_back({nullptr, headerBytes.size(), 0}); // keeps the pairs aligned
            pieces.push_back({bytes, 0, length});
            return;
        }
        // The same name or value, continued: in the same bytes, or across reads or a folded line.
        Piece& last = pieces.back();
        if (last.external && last.external + last.length == bytes) {
            last.length += length;
            return;
        }
        copyExternalPieces();
        appendBytes(headerBytes, at, length);
        last.length += length;
    }

    std::span<const std::uint8_t> bytesOf(const Piece& piece) const
    {
        return {piece.external ? piece.external : headerBytes.data() + piece.begin, piece.length};
    }

    HttpHeaderCollection takeHeaders()
    {
        HttpHeaderCollection headers;
        headers.items.reserve((pieces.size() + 1) / 2);
        // The bytes as they came: a value may hold bytes that are not UTF-8 (a Latin-1 file
        // name), and they go on unchanged. Text made for display replaces what is not UTF-8.
        const auto text = [&](const Piece& piece) {
            const auto bytes = bytesOf(piece);
            return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        };
        for (std::size_t i = 0; i + 1 < pieces.size(); i += 2)
            headers.items.push_back({text(pieces[i]), text(pieces[i + 1])});
        if (pieces.size() % 2 != 0) // a name the library ended without a value
            headers.items.push_back({text(pieces.back()), {}});
        collectingHeaders = false;
        clearHeaders();
        return headers;
    }

    void clearHeaders()
    {
        headerBytes.clear();
        pieces.clear();
        firstExternal = 0;
    }

    static int onMessageBegin(http_parser* parser)
    {
        Impl& self = of(parser);
        self.startLineData.clear();
        self.clearHeaders();
        self.collectingHeaders = true;
        if (!self.delegate)
            return 0;
        return guarded(parser, [&] {
            self.delegate->didBeginMessage(*self.owner);
            return 0;
        });
    }

    static int onStartLineData(http_parser* parser, const char* at, std::size_t length)
    {
        Impl& self = of(parser);
        appendBytes(self.startLineData, at, length);
        return 0;
    }

    static int onHeaderField(http_parser* parser, const char* at, std::size_t length)
    {
        Impl& self = of(parser);
        if (self.collectingHeaders)
            self.appendPiece(at, length, false);
        return 0;
    }

    static int onHeaderValue(http_parser* parser, const char* at, std::size_t length)
    {
        Impl& self = of(parser);
        if (self.collectingHeaders)
            self.appendPiece(at, length, true);
        return 0;
    }

    static int onHeadersComplete(http_parser* parser)
    {
        Impl& self = of(parser);
        const HttpVersion version{parser->http_major, parser->http_minor};
        HttpHeaderCollection headers = self.takeHeaders();
        if (self.requestDelegate) {
            HTTPRequestHead head;
            head.method = http_method_str(static_cast<http_method>(parser->method));
            head.url = decodeUtf8Strict(self.startLineData).value_or(std::string());
            head.httpVersion = version;
            head.headers = std::move(headers);
            // The library ends an upgrade request at its head before it checks that a transfer
            // coding leaves the body's length known: an offer would carry a body it cannot frame
            // through, dropped. Such a request is no upgrade, and is refused as it would be
            // without the offer, after its head.
            const bool unframable = parser->upgrade && parser->method != HTTP_CONNECT &&
                                    parser->uses_transfer_encoding && !(parser->flags & F_CHUNKED);
            const int indicator = guarded(parser, [&] {
                return static_cast<int>(self.requestDelegate->didReceiveRequestHead(
                    *self.owner, std::move(head), parser->upgrade != 0 && !unframable));
            });
            if (unframable && indicator == static_cast<int>(HeadersCompleteIndicator::Default) &&
                HTTP_PARSER_ERRNO(parser) == HPE_OK) {
                parser->http_errno = HPE_INVALID_TRANSFER_ENCODING;
            }
            return indicator;
        } else if (self.responseDelegate) {
            HTTPResponseHead head;
            head.statusCode = parser->status_code;
            head.reasonPhrase = decodeUtf8Strict(self.startLineData).value_or(std::string());
            head.httpVersion = version;
            head.headers = std::move(headers);
            return guarded(parser, [&] {
                return static_cast<int>(self.responseDelegate->didReceiveResponseHead(*self.owner, std::move(head)));
            });
        }
        return static_cast<int>(HeadersCompleteIndicator::Default);
    }

    static int onBody(http_parser* parser, const char* at, std::size_t length)
    {
        Impl& self = of(parser);
        if (!self.delegate)
            return 0;
        return guarded(parser, [&] {
            self.delegate->didReceiveBody(*self.owner, asBytes(at, length));
            return 0;
        });
    }

    static int onMessageComplete(http_parser* parser)
    {
        Impl& self = of(parser);
        self.startLineData.clear();
        if (!self.delegate)
            return 0;
        return guarded(parser, [&] {
            self.delegate->didCompleteMessage(*self.owner);
            return 0;
        });
    }

    static const http_parser_settings& settings()
    {
        static const http_parser_settings shared = [] {
            http_parser_settings s;
            http_parser_settings_init(&s);
            s.on_message_begin = &Impl::onMessageBegin;
            s.on_url = &Impl::onStartLineData;
            s.on_status = &Impl::onStartLineData;
            s.on_header_field = &Impl::onHeaderField;
            s.on_header_value = &Impl::onHeaderValue;
            s.on_headers_complete = &Impl::onHeadersComplete;
            s.on_body = &Impl::onBody;
            s.on_message_complete = &Impl::onMessageComplete;
            return s;
        }();
        return shared;
    }
};

HTTPParser::HTTPParser(HttpRequestParserDelegate* delegate)
    : messageType_(HttpMessageType::request)
    , impl_(std::make_shared<Impl>())
{
    impl_->owner = this;
    impl_->delegate = delegate;
    impl_->requestDelegate = delegate;
    http_parser_init(&impl_->state, HTTP_REQUEST);
    impl_->state.data = impl_.get();
}

HTTPParser::HTTPParser(HttpResponseParserDelegate* delegate)
    : messageType_(HttpMessageType::response)
    , impl_(std::make_shared<Impl>())
{
    impl_->owner = this;
    impl_->delegate = delegate;
    impl_->responseDelegate = delegate;
    http_parser_init(&impl_->state, HTTP_RESPONSE);
    impl_->state.data = impl_.get();
}

HTTPParser::~HTTPParser()
{
    detachDelegate();
    impl_->owner = nullptr;
    if (impl_->executing)
        http_parser_pause(&impl_->state, 1);
}

void HTTPParser::detachDelegate()
{
    impl_->delegate = nullptr;
    impl_->requestDelegate = nullptr;
    impl_->responseDelegate = nullptr;
}

std::size_t HTTPParser::execute(std::span<const std::uint8_t> bytes)
{
    // `this` may be destroyed by a delegate call inside; from then on only `impl` is used.
    const std::shared_ptr<Impl> impl = impl_;
    const bool wasExecuting = std::exchange(impl->executing, true);
    const std::size_t consumed = http_parser_execute(&impl->state, &Impl::settings(),
                                                     reinterpret_cast<const char*>(bytes.data()), bytes.size());
    impl->executing = wasExecuting;
    // A head still incomplete must not keep pointing into the caller's bytes.
    impl->copyExternalPieces();
    if (impl->delegateError)
        std::rethrow_exception(std::exchange(impl->delegateError, nullptr));
    if (!impl->owner)
        return consumed;
    const auto error = static_cast<http_errno>(impl->state.http_errno);
    if (error != HPE_OK)
        throw HttpParserExecuteError(http_errno_name(error), http_errno_description(error));
    return consumed;
}

} // namespace CoreTolvan
