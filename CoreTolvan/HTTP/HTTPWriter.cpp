#include "CoreTolvan/HTTP/HTTPWriter.h"


#include "CoreTolvan/HTTP/HttpReasonPhrases.h"
#include "CoreTolvan/HTTP/HttpWireFormat.h"

namespace CoreTolvan {

namespace {

// Collects a whole message; the delegate of the serialise functions.
class MessageSerializer final : public HTTPWriterDelegate {
public:
    void write(std::span<const std::uint8_t> bytes) override { data.insert(data.end(), bytes.begin(), bytes.end()); }
    void didEnd() override {}

    std::vector<std::uint8_t> data;
};

bool splitsMessage(std::string_view text)
{
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    }
    return false;
}

// A CR, LF or NUL would end a line early and let the rest be read as another line or message.
void checkLinePart(std::string_view text, std::string_view what)
{
    if (splitsMessage(text))
        throw HTTPWriter::InvalidHeadError("The " + std::string(what)
                                           + " holds a line break or NUL character and cannot be written.");
}

void checkHeaders(const HttpHeaderCollection& headers)
{
    for (const auto& item : headers.items) {
        if (splitsMessage(item.field))
            throw HTTPWriter::InvalidHeadError("The header name \"" + item.field
                                               + "\" holds a line break or NUL character and cannot be written.");
        if (splitsMessage(item.value))
            throw HTTPWriter::InvalidHeadError("The value of the header \"" + item.field
                                               + "\" holds a line break or NUL character and cannot be written.");
    }
}

// Text ending in CR LF with no other CR, LF or NUL.
bool isOneLine(std::span<const std::uint8_t> line)
{
    if (line.size() < 2 || line[line.size() - 2] != '\r' || line.back() != '\n')
        return false;
    const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size() - 2);
    return !splitsMessage(text);
}

// Copies as bytes: inserting a range of char into a byte vector would convert one at a time.
void appendText(std::vector<std::uint8_t>& out, std::string_view text)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    out.insert(out.end(), bytes, bytes + text.size());
}

std::span<const std::uint8_t> asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

HTTPWriter::TimingError::TimingError()
    : std::logic_error("HTTPWriter: call out of order for the message being written.")
{
}

HTTPWriter::HTTPWriter(std::weak_ptr<HTTPWriterDelegate> delegate, HttpVersion requestHttpVersion,
                       bool answersHeadRequest)
    : delegate_(std::move(delegate))
    , requestHttpVersion_(requestHttpVersion)
    , answersHeadRequest_(answersHeadRequest)
{
}

std::span<const std::uint8_t> HTTPWriter::continueResponseData()
{
    static constexpr std::string_view text = "HTTP/1.1 100 Continue\r\n\r\n";
    return asBytes(text);
}

bool HTTPWriter::statusHasNoContent(std::uint32_t statusCode)
{
    // A server must not send content with 205 Reset Content (RFC 9110 §15.3.6).
    return (statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 205 || statusCode == 304;
}

void HTTPWriter::frameWithoutContent(HttpHeaderCollection& headers, std::uint32_t statusCode)
{
    // A client that keeps the connection would take a stated length for bytes of the next answer.
    // A 205 is read as any other answer (RFC 9112 §6.3): without a length, up to the close.
    if (statusCode == 205)
        headers.setValue("0", HttpHeaderCollection::HeaderField::contentLength);
    else if (statusCode != 304)
        headers.setValue(std::nullopt, HttpHeaderCollection::HeaderField::contentLength);
    headers.setValue(std::nullopt, HttpHeaderCollection::HeaderField::transferEncoding);
}

void HTTPWriter::send(std::span<const std::uint8_t> bytes)
{
    if (const auto delegate = delegate_.lock())
        delegate->write(bytes);
}

void HTTPWriter::writeRequestHead(std::string_view method, std::string_view url,
                                  std::optional<HttpHeaderCollection> headers, std::optional<BodyType> bodyType)
{
    if (state_ != State::inital)
        throw TimingError();
    checkLinePart(method, "request method");
    checkLinePart(url, "request target");
    std::vector<std::uint8_t> line;
    line.reserve(method.size() + url.size() + 12);
    for (char c : method)
        line.push_back(static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    line.push_back(' ');
    appendText(line, url);
    line.push_back(' ');
    appendText(line, requestHttpVersion_.description());
    line.insert(line.end(), crlfData.begin(), crlfData.end());
    writeHead(line, std::move(headers), bodyType);
}

void HTTPWriter::checkRequestHead(const HTTPRequestHead& head)
{
    checkLinePart(head.method, "request method");
    checkLinePart(head.url, "request target");
    checkHeaders(head.headers);
}

void HTTPWriter::writeResponseHead(std::uint32_t statusCode, std::optional<std::string_view> reasonPhrase,
                                   std::optional<HttpHeaderCollection> headers, std::optional<BodyType> bodyType)
{
    if (state_ != State::inital)
        throw TimingError();
    const HttpVersion version = requestHttpVersion_.major <= 1 && requestHttpVersion_.minor <= 1
        ? requestHttpVersion_
        : HttpVersion{1, 1};
    const std::string_view reason = reasonPhrase ? *reasonPhrase : httpReasonPhrase(statusCode).value_or("Unknown");
    checkLinePart(reason, "reason phrase");
    std::vector<std::uint8_t> line;
    line.reserve(reason.size() + 24);
    appendText(line, version.description());
    line.push_back(' ');
    appendText(line, std::to_string(statusCode));
    line.push_back(' ');
    appendText(line, reason);
    line.insert(line.end(), crlfData.begin(), crlfData.end());
    const bool noContent = statusHasNoContent(statusCode);
    if (noContent) {
        if (headers)
            frameWithoutContent(*headers, statusCode);
        // The framing asked for is that of the body given, which does not go out.
        bodyType = statusCode == 205 ? std::optional<BodyType>(BodyType::contentLength(0)) : std::nullopt;
    }
    writeHead(line, std::move(headers), bodyType);
    withoutContent_ = noContent || answersHeadRequest_;
}

void HTTPWriter::writeHead(std::span<const std::uint8_t> startLine, std::optional<HttpHeaderCollection> headers,
                           std::optional<BodyType> bodyType)
{
    if (state_ != State::inital)
        throw TimingError();
    HttpHeaderCollection fields = headers ? std::move(*headers) : HttpHeaderCollection();
    fields.items.reserve(fields.items.size() + 3);
    fields.setValue("close", HttpHeaderCollection::HeaderField::proxyConnection);
    fields.setValue(std::nullopt, HttpHeaderCollection::HeaderField::contentEncoding);
    fields.setValue("close", HttpHeaderCollection::HeaderField::connection);
    if (bodyType) {
        if (bodyType->isChunked()) {
            fields.setValue(std::nullopt, HttpHeaderCollection::HeaderField::contentLength);
            fields.setValue("chunked", HttpHeaderCollection::HeaderField::transferEncoding);
        } else {
            fields.setValue(std::to_string(bodyType->length), HttpHeaderCollection::HeaderField::contentLength);
            fields.setValue(std::nullopt, HttpHeaderCollection::HeaderField::transferEncoding);
        }
    }
    checkHeaders(fields);
    if (!isOneLine(startLine))
        throw InvalidHeadError("The start line must end with its only CR LF and hold no NUL character.");

    std::size_t size = 0;
    for (const auto& item : fields.items)
        size += item.field.size() + item.value.size() + 4;
    std::vector<std::uint8_t> lines;
    lines.reserve(size);
    for (const auto& item : fields.items)
        item.appendLineData(lines);

    send(startLine);
    send(lines);
    send(crlfData);
    state_ = State::writingBody;
    bodyType_ = bodyType;
}

void HTTPWriter::writeBody(std::span<const std::uint8_t> bytes)
{
    if (state_ != State::writingBody)
        throw TimingError();
    if (withoutContent_)
        return;
    if (bodyType_ && bodyType_->isChunked()) {
        // An empty chunk is the last-chunk marker: sending one here would end the body early.
        if (bytes.empty())
            return;
        send(encodeChunk(bytes));
    } else {
        send(bytes);
    }
}

void HTTPWriter::end()
{
    if (state_ != State::writingBody)
        throw TimingError();
    if (bodyType_ && bodyType_->isChunked() && !withoutContent_)
        send(encodeChunk({}));
    if (const auto delegate = delegate_.lock())
        delegate->didEnd();
    state_ = State::end;
}

void HTTPWriter::writeResponse(const HTTPResponseHead& head, std::span<const std::uint8_t> body, bool isHeadRequest)
{
    const std::optional<BodyType> bodyType =
        isHeadRequest ? std::nullopt : std::optional<BodyType>(BodyType::contentLength(body.size()));
    writeResponseHead(head.statusCode, head.reasonPhrase, head.headers, bodyType);
    if (isHeadRequest)
        withoutContent_ = true;
    writeBody(body);
    end();
}

std::vector<std::uint8_t> HTTPWriter::serializeResponse(std::uint32_t statusCode, std::string_view reasonPhrase,
                                                        std::optional<HttpHeaderCollection> headers,
                                                        std::span<const std::uint8_t> body)
{
    const auto serializer = std::make_shared<MessageSerializer>();
    HTTPWriter writer(serializer, HttpVersion{1, 1});
    writer.writeResponseHead(statusCode, reasonPhrase, std::move(headers), BodyType::contentLength(body.size()));
    writer.writeBody(body);
    return std::move(serializer->data);
}

std::vector<std::uint8_t> HTTPWriter::serializeRequest(const HTTPRequestHead& head, std::span<const std::uint8_t> body)
{
    const auto serializer = std::make_shared<MessageSerializer>();
    HTTPWriter writer(serializer, head.httpVersion);
    writer.writeRequestHead(head.method, head.url, head.headers, BodyType::contentLength(body.size()));
    writer.writeBody(body);
    return std::move(serializer->data);
}

} // namespace CoreTolvan
