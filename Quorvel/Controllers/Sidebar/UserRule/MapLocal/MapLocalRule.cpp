#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRule.h"

#include "CoreTolvan/HTTP/MimeType.h"
#include "CoreTolvan/Util/Base64.h"
#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalFileAccess.h"
#include "Quorvel/Core/Flow.h"

namespace Quorvel {

namespace {

using Behaviour = MapLocalRule::Content::Behaviour;

constexpr std::pair<std::string_view, Behaviour> behaviourCodes[] = {
    {"sendRequestIfFileNotExist", Behaviour::sendRequestIfFileNotExist},
    {"respond404IfFileNotExist", Behaviour::respond404IfFileNotExist},
};

// The folder path with a component appended: "/" characters inside it separate further
// components, and a leading one does not climb to the root.
std::string appendedPath(const std::string& folder, std::string_view component) {
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    if (component.empty()) return folder;
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(component);
    return path;
}

} // namespace

MapLocalRule::Content::BookmarkedURL MapLocalRule::Content::bookmark(const std::string& absolutePath, bool isDirectory) {
    return {MapLocalFileAccess::fileURLText(absolutePath, isDirectory), MapLocalFileAccess::bookmarkData(absolutePath)};
}

std::shared_ptr<const UserFlowRule> MapLocalRule::Content::makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const {
    return std::make_shared<const MapLocalRule>(std::move(delegate), *this);
}

nlohmann::json MapLocalRule::Content::encode() const {
    nlohmann::json object = {
        {"bookmarkedURL",
         {{"url", bookmarkedURL.url}, {"bookmarkData", CoreTolvan::base64Encode(bookmarkedURL.bookmarkData)}}},
        {"defaultIndexPageFilenames", defaultIndexPageFilenames},
        {"behaviour", codeText(behaviourCodes, behaviour)},
    };
    if (pathPrefixForFolder) object["pathPrefixForFolder"] = *pathPrefixForFolder;
    return object;
}

MapLocalRule::Content MapLocalRule::Content::decode(const JSONValueReader& reader) {
    const JSONValueReader bookmarked = reader.required("bookmarkedURL");
    const JSONValueReader urlReader = bookmarked.required("url");
    BookmarkedURL location{urlReader.string(), {}};
    if (!MapLocalFileAccess::isURLText(location.url)) urlReader.fail(DecodingError::Kind::dataCorrupted, "Invalid URL string.");
    location.bookmarkData = bookmarked.required("bookmarkData").data();

    std::optional<std::string> prefix;
    if (auto value = reader.optional("pathPrefixForFolder")) prefix = value->string();
    std::vector<std::string> names;
    for (const auto& element : reader.required("defaultIndexPageFilenames").elements()) names.push_back(element.string());
    const Behaviour behaviour = reader.required("behaviour").code("Behaviour", behaviourCodes);
    return Content(std::move(location), std::move(prefix), std::move(names), behaviour);
}

FlowRule::RequestInterceptor MapLocalRule::interceptRequest(const std::shared_ptr<Flow>& flow,
                                                            const CoreTolvan::RequestData&) const {
    // On Linux a bookmark is the location's path: it resolves while something exists there, to
    // that location's URL, which must still be the one the user chose.
    const auto resolved = MapLocalFileAccess::resolveBookmark(content_.bookmarkedURL.bookmarkData);
    const auto chosenPath = MapLocalFileAccess::pathOfFileURL(content_.bookmarkedURL.url);
    if (!resolved || !chosenPath || MapLocalFileAccess::pathOfFileURL(resolved->urlText) != chosenPath) {
        return notReadable(*flow, content_.bookmarkedURL.url);
    }

    // Everything read below must lie inside the chosen folder, or be the chosen file itself.
    const std::filesystem::path& confinement = resolved->path;
    std::string location = resolved->path.native();
    bool isFolder = resolved->isDirectory;
    if (const auto& prefix = content_.pathPrefixForFolder) {
        const std::string& path = flow->request()->url()->decodedPathName();
        if (path.compare(0, prefix->size(), *prefix) != 0) return {};
        const std::string_view rest = std::string_view(path).substr(prefix->size());
        location = appendedPath(location, rest);
        if (!rest.empty()) isFolder = rest.back() == '/';
    }

    if (isFolder) {
        for (const auto& name : content_.defaultIndexPageFilenames) {
            const std::string candidate = appendedPath(location, name);
            if (auto bytes = MapLocalFileAccess::readConfined(candidate, confinement)) {
                return answerFile(*flow, MapLocalFileAccess::fileURLText(candidate, false), std::move(*bytes));
            }
        }
        return notReadable(*flow, MapLocalFileAccess::fileURLText(location, true));
    }
    if (auto bytes = MapLocalFileAccess::readConfined(location, confinement)) {
        return answerFile(*flow, MapLocalFileAccess::fileURLText(location, false), std::move(*bytes));
    }
    return notReadable(*flow, MapLocalFileAccess::fileURLText(location, false));
}

FlowRule::RequestInterceptor MapLocalRule::notReadable(const Flow& flow, std::string urlText) const {
    if (content_.behaviour != Behaviour::respond404IfFileNotExist) return {};
    return answerNotFound(flow, std::move(urlText));
}

FlowRule::RequestInterceptor MapLocalRule::answerFile(const Flow& flow, std::string urlText,
                                                      std::vector<std::uint8_t> bytes) const {
    CoreTolvan::HttpHeaderCollection headers;
    if (const auto mime = CoreTolvan::mimeType(urlText)) headers.setValue(std::string(*mime), "Content-Type");
    CoreTolvan::HTTPResponseHead head{200, "OK", CoreTolvan::HttpVersion{1, 1}, std::move(headers)};
    return [delegate = delegate(), id = flow.id(), head = std::move(head), bytes = std::move(bytes),
            line = "[Map Local] Mapped to: " + urlText](RequestContinuation done) mutable {
        reportMatch(delegate, id);
        done(RuleRequestInterception::respondWithoutSending(std::move(head), BodyContent::data(std::move(bytes))),
             {std::move(line)});
    };
}

FlowRule::RequestInterceptor MapLocalRule::answerNotFound(const Flow& flow, std::string urlText) const {
    return [delegate = delegate(), id = flow.id(),
            line = "[Map Local] File Not Fould or Unable to Open: " + urlText](RequestContinuation done) mutable {
        reportMatch(delegate, id);
        CoreTolvan::HTTPResponseHead head{404, "Not Found", CoreTolvan::HttpVersion{1, 1}, {}};
        done(RuleRequestInterception::respondWithoutSending(std::move(head),
                                                            BodyContent::string("Tolvan: Local File Not Found")),
             {std::move(line)});
    };
}

} // namespace Quorvel
