#include "Quorvel/Session/JSONCoding.h"

#include <gtest/gtest.h>

using namespace Quorvel;
using Kind = DecodingError::Kind;

namespace {

enum class BodyType { normal, streamed };
constexpr std::pair<std::string_view, BodyType> kBodyTypes[] = {{"normal", BodyType::normal},
                                                                 {"streamed", BodyType::streamed}};

// Reads a miniature document the way the session reader does and reports the failure, if any.
std::string readFailure(std::string_view text) {
    try {
        const nlohmann::json document = parseJSONDocument(text);
        JSONValueReader root(document);
        for (const auto& flow : root.required("flows").elements()) {
            flow.required("id").integer<std::int64_t>();
            if (auto port = flow.optional("clientPort")) port->integer<std::uint16_t>();
            for (const auto& header : flow.required("headers").elements()) header.required("value").string();
            flow.required("body").required("type").code("BodyType", kBodyTypes);
            flow.required("body").required("data").data();
        }
        return "ok";
    } catch (const DecodingError& error) {
        return std::string(DecodingError::kindName(error.kind())) + " at " + error.codingPathString() + ": " +
               error.description();
    }
}

TEST(JSONCoding, FailuresCarryTheirKindAndPath) {
    const std::string good = R"({"flows":[{"id":1,"headers":[{"value":"a"}],"body":{"type":"normal","data":"YQ=="}}]})";
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"a good document", good, "ok"},
        {"an integral double reads", R"({"flows":[{"id":3.0,"headers":[],"body":{"type":"normal","data":""}}]})", "ok"},
        {"null is absent for optional keys",
         R"({"flows":[{"id":1,"clientPort":null,"headers":[],"body":{"type":"normal","data":""}}]})", "ok"},
        {"unknown keys are skipped", R"({"x":1,"flows":[{"y":[],"id":1,"headers":[],"body":{"type":"normal","data":""}}]})",
         "ok"},
        {"not JSON", "{", "The data is corrupted at : The given data was not valid JSON."},
        {"a missing key", R"({"flows":[{"headers":[]}]})",
         "Key not found at flows[0]: No value associated with key \"id\"."},
        {"a required null", R"({"flows":null})", "Value not found at flows: Expected a value but found null instead."},
        {"a fraction", R"({"flows":[{"id":3.5}]})", "The data is corrupted at flows[0].id: Parsed JSON number <3.5> does not fit."},
        {"a port out of range", R"({"flows":[{"id":1,"clientPort":65536}]})",
         "The data is corrupted at flows[0].clientPort: Parsed JSON number <65536> does not fit."},
        {"a negative port", R"({"flows":[{"id":1,"clientPort":-1}]})",
         "The data is corrupted at flows[0].clientPort: Parsed JSON number <-1> does not fit."},
        {"a wrong type", R"({"flows":[{"id":1,"headers":[{"value":1}]}]})",
         "Type mismatch at flows[0].headers[0].value: Expected to decode String but found a number instead."},
        {"an object for an array", R"({"flows":{}})",
         "Type mismatch at flows: Expected to decode Array<Any> but found a dictionary instead."},
        {"an unknown code", R"({"flows":[{"id":1,"headers":[],"body":{"type":"chunked"}}]})",
         "The data is corrupted at flows[0].body.type: Cannot initialize BodyType from invalid String value chunked"},
        {"codes are case-sensitive", R"({"flows":[{"id":1,"headers":[],"body":{"type":"Normal"}}]})",
         "The data is corrupted at flows[0].body.type: Cannot initialize BodyType from invalid String value Normal"},
        {"bad Base64", R"({"flows":[{"id":1,"headers":[],"body":{"type":"normal","data":"YQ"}}]})",
         "The data is corrupted at flows[0].body.data: Encountered Data is not valid Base64."},
        {"nesting too deep", std::string(600, '[') + std::string(600, ']'),
         "The data is corrupted at : The given data was not valid JSON: nested too deeply."},
    };
    for (const auto& c : cases) EXPECT_EQ(readFailure(c.text), c.expected) << c.what;
}

TEST(JSONCoding, IllFormedUtf8IsWrittenAsReplacementCharacters) {
    nlohmann::json value = {{"value", std::string("a\xff") + "b"}};
    EXPECT_EQ(dumpJSONDocument(value), "{\"value\":\"a\xEF\xBF\xBD" "b\"}");
}

// Long strings written a piece at a time read exactly as the same strings written whole, wherever
// a piece ends: inside multi-byte characters, in ill-formed sequences and among escapes; Base64 of
// every length; bytes read as ISO Latin-1. Short ones are put in the document as they are.
TEST(JSONCoding, StringsWrittenInPiecesReadAsWrittenWhole) {
    using Form = JSONPieceStrings::Form;
    std::string mixed;
    while (mixed.size() < 300 * 1024) {
        mixed += "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // é, € and an emoji
        mixed += "\xE2\x82\"\\\n\x01\x7F/"; // a character cut short, escapes, control characters
        mixed += "\x80\x80\x80\x80\xFF\xC0\xAF"; // continuation bytes alone, bytes never in UTF-8
    }
    std::string binary(200 * 1024 + 1, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 251);
    const struct {
        const char* what;
        std::string bytes;
        Form form;
    } cases[] = {
        {"text of every shape", mixed, Form::text},
        {"text ending inside a character", mixed + "\xF0\x9F\x98", Form::text},
        {"Base64 of a length that is not a multiple of three", binary, Form::base64},
        {"bytes as ISO Latin-1", binary, Form::latin1},
        {"a short text", "caf\xC3\xA9 \"\x01", Form::text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JSONPieceStrings pieces;
        const auto document = [](nlohmann::json string) {
            return nlohmann::json{{"a", {{"b", nlohmann::json::array({1, std::move(string)})}}}, {"z", "end"}};
        };
        const nlohmann::json value = document(pieces.add(c.bytes, c.form));
        EXPECT_EQ(pieces.empty(), c.bytes.size() <= JSONPieceStrings::wholeUpTo);
        std::string written;
        dumpJSONDocument(value, pieces, [&](std::string_view piece) { written.append(piece); });
        EXPECT_TRUE(written == dumpJSONDocument(document(JSONPieceStrings::make(c.bytes, c.form))))
            << "written in pieces differs";
    }
}

TEST(JSONCoding, WhatNamesDescriptionAndPath) {
    const DecodingError error(Kind::dataCorrupted, {std::string("rules"), std::size_t(2), std::string("content")}, "bad");
    EXPECT_EQ(error.codingPathString(), "rules[2].content");
    EXPECT_STREQ(error.what(), "bad (at rules[2].content)");
}

} // namespace
