#include "Quorvel/Controllers/Sidebar/UserRule/TypedUserFlowRuleContent.h"

namespace Quorvel {

namespace {

using TypeCase = TypedUserFlowRuleContent::TypeCase;

constexpr std::pair<std::string_view, TypeCase> typeCases[] = {
    {"breakpoint", TypeCase::breakpoint},
    {"mapLocal", TypeCase::mapLocal},
    {"urlRewrite", TypeCase::urlRewrite},
    {"scripting", TypeCase::scripting},
    {"hostRemapping", TypeCase::hostRemapping},
    {"bodyModification", TypeCase::bodyModification},
    {"headerModification", TypeCase::headerModification},
    {"blocking", TypeCase::blocking},
    {"anticache", TypeCase::anticache},
};

struct KindTexts {
    TypeCase type;
    std::string_view title;
    std::string_view documentationSlug;
};

constexpr KindTexts kindTexts[] = {
    {TypeCase::breakpoint, "Breakpoint", "breakpoint"},
    {TypeCase::mapLocal, "Map Local", "map-local"},
    {TypeCase::urlRewrite, "URL Rewrite", "url-rewrite"},
    {TypeCase::scripting, "Scripting", "scripting"},
    {TypeCase::hostRemapping, "Host Remapping", "host-remapping"},
    {TypeCase::bodyModification, "Body Modification", "body-modification"},
    {TypeCase::headerModification, "Header Modification", "header-modification"},
    {TypeCase::blocking, "Blocking Requests", "blocking-requests"},
    {TypeCase::anticache, "Anticache", "anticache"},
};

template <typename Content>
std::shared_ptr<const UserFlowRuleContent> shared(Content content) {
    return std::make_shared<const Content>(std::move(content));
}

} // namespace

std::optional<TypeCase> TypedUserFlowRuleContent::typeCaseWithRawValue(std::string_view text) {
    for (const auto& [name, type] : typeCases) {
        if (name == text) return type;
    }
    return std::nullopt;
}

std::string_view TypedUserFlowRuleContent::rawValue(TypeCase type) {
    for (const auto& [name, value] : typeCases) {
        if (value == type) return name;
    }
    return {};
}

std::string_view TypedUserFlowRuleContent::title(TypeCase type) {
    for (const auto& texts : kindTexts) {
        if (texts.type == type) return texts.title;
    }
    return {};
}

std::string_view TypedUserFlowRuleContent::documentationSlug(TypeCase type) {
    for (const auto& texts : kindTexts) {
        if (texts.type == type) return texts.documentationSlug;
    }
    return {};
}

TypedUserFlowRuleContent TypedUserFlowRuleContent::breakpoint(BreakpointRule::Content content) {
    return {TypeCase::breakpoint, shared(std::move(content))};
}
TypedUserFlowRuleContent TypedUserFlowRuleContent::mapLocal(MapLocalRule::Content content) {
    return {TypeCase::mapLocal, shared(std::move(content))};
}
TypedUserFlowRuleContent TypedUserFlowRuleContent::urlRewrite(URLRewriteRule::Content content) {
    return {TypeCase::urlRewrite, shared(std::move(content))};
}
TypedUserFlowRuleContent TypedUserFlowRuleContent::scripting(ScriptingRule::Content content) {
    return {TypeCase::scripting, shared(std::move(content))};
}
TypedUserFlowRuleContent TypedUserFlowRuleContent::hostRemapping(HostRemappingRule::Content content) {
    return {TypeCase::hostRemapping, shared(std::move(content))};
}
TypedUserFlowRuleContent TypedUserFlowRuleContent::bodyModification(BodyModificationRule::Content content) {
    return {TypeCase::bodyModification, shared(std::move(content))};
}
TypedUserFlowRuleContent TypedUserFlowRuleContent::headerModification(HeaderModificationRule::Content content) {
    return {TypeCase::headerModification, shared(std::move(content))};
}
TypedUserFlowRuleContent TypedUserFlowRuleContent::blocking(BlockingRule::Content content) {
    return {TypeCase::blocking, shared(std::move(content))};
}
TypedUserFlowRuleContent TypedUserFlowRuleContent::anticache(AnticacheRule::Content content) {
    return {TypeCase::anticache, shared(std::move(content))};
}

nlohmann::json TypedUserFlowRuleContent::encode() const {
    return {{"type", rawValue(type_)}, {"content", content_->encode()}};
}

TypedUserFlowRuleContent TypedUserFlowRuleContent::decode(const JSONValueReader& reader) {
    const TypeCase type = reader.required("type").code("TypeCase", typeCases);
    const JSONValueReader content = reader.required("content");
    switch (type) {
    case TypeCase::breakpoint: return breakpoint(BreakpointRule::Content::decode(content));
    case TypeCase::mapLocal: return mapLocal(MapLocalRule::Content::decode(content));
    case TypeCase::urlRewrite: return urlRewrite(URLRewriteRule::Content::decode(content));
    case TypeCase::scripting: return scripting(ScriptingRule::Content::decode(content));
    case TypeCase::hostRemapping: return hostRemapping(HostRemappingRule::Content::decode(content));
    case TypeCase::bodyModification: return bodyModification(BodyModificationRule::Content::decode(content));
    case TypeCase::headerModification: return headerModification(HeaderModificationRule::Content::decode(content));
    case TypeCase::blocking: return blocking(BlockingRule::Content::decode(content));
    case TypeCase::anticache: return anticache(AnticacheRule::Content::decode(content));
    }
    content.fail(DecodingError::Kind::dataCorrupted, "Unknown rule kind.");
}

void TypedUserFlowRuleContent::check(const JSONValueReader& reader) {
    if (reader.required("type").code("TypeCase", typeCases) == TypeCase::scripting) {
        // What the scripting content reads, without running the script.
        reader.required("content").required("code").string();
        return;
    }
    decode(reader);
}

bool TypedUserFlowRuleContent::operator==(const TypedUserFlowRuleContent& other) const {
    return type_ == other.type_ && (content_ == other.content_ || content_->encode() == other.content_->encode());
}

} // namespace Quorvel
