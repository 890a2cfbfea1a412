/*
 * Writes small archives with KeyedArchive::Writer and checks what KeyedArchive::Reader makes of
 * them, both intact and damaged. sampleArchive supplies the common input: it is read back field by
 * field, has its header broken through libplist, and serves as ground for the cycle and depth
 * checks. Errors are told apart by their kind where the reason for a refusal matters, not just by
 * the fact that something was thrown.
 */
#include "Quorvel/Core/KeyedArchive.h"

#include "KeyedArchiveFixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace Quorvel {
namespace {

using namespace TestFixtures;
using Error = KeyedArchive::DecodingError;
using Reader = KeyedArchive::Reader;
using Uid = KeyedArchive::Uid;

std::vector<std::uint8_t> sampleArchive() {
    KeyedArchive::Writer writer;
    // Reserving the root before anything else is added gives it index 1, right after $null at 0.
    // The entry is filled by place() once the strings and the list it refers to have their own
    // UIDs.
    const Uid root = writer.reserve();
    auto object = writer.object({"Sample", "NSObject"});
    object.set("count", std::int64_t{-42});
    object.set("ratio", 0.5);
    object.set("flag", true);
    object.set("name", writer.string("caf\u00e9"));
    object.set("same", writer.string("caf\u00e9"));
    object.set("inline", std::string("in place"));
    // Uid{} is the reference to $null, so the list ends with a null item.
    object.set("list", writer.array({writer.integer(1), writer.real(2.5), writer.boolean(false), Uid{}}));
    writer.place(root, std::move(object));
    return writer.finish(root);
}

TEST(KeyedArchiveTest, WriterAndReaderAgreeOnEveryFieldKind) {
    Reader reader(sampleArchive());
    // Fatal, because the checks below all start from the root object.
    ASSERT_EQ(reader.root(), Uid{1});
    const Reader::Object object = reader.object(reader.root());
    EXPECT_EQ(object.className(), "Sample");
    EXPECT_TRUE(object.isKindOf("NSObject"));
    EXPECT_FALSE(object.isKindOf("NSArray"));
    EXPECT_EQ(object.integer("count"), -42);
    EXPECT_EQ(object.real("ratio"), 0.5);
    // An integer field can be read as a real, here -42 as -42.0.
    EXPECT_EQ(object.real("count"), -42.0);
    EXPECT_EQ(object.boolean("flag"), true);
    EXPECT_EQ(object.inlineString("inline"), "in place");
    // A missing key is no error for this getter, whereas requiredUid throws for one further down.
    EXPECT_FALSE(object.integer("missing"));
    EXPECT_EQ(object.uid("name"), object.uid("same"));  // equal strings share one entry
    EXPECT_EQ(reader.decodeString(object.requiredUid("name")), "caf\u00e9");

    const Uid list = object.requiredUid("list");
    Reader::Visit visit(reader, list);
    const KeyedArchive::UidList items = reader.arrayItems(list);
    ASSERT_EQ(items.size(), 4u);
    // The items are UIDs of separate entries, so their values are read through the reader and not
    // through an object.
    EXPECT_EQ(reader.integer(items[0]), 1);
    EXPECT_EQ(reader.real(items[1]), 2.5);
    EXPECT_EQ(reader.boolean(items[2]), false);
    EXPECT_EQ(reader.kindOf(items[3]), Reader::EntryKind::null);

    // Asking for the wrong type is an error, not a guess.
    EXPECT_THROW(object.integer("name"), Error);
    EXPECT_THROW(object.uid("count"), Error);
    EXPECT_THROW(object.requiredUid("missing"), Error);
    EXPECT_THROW(reader.string(items[0]), Error);
    EXPECT_THROW(reader.object(items[0]), Error);
    // The index lies far past the end of $objects, and even asking for the kind of such an entry
    // throws.
    EXPECT_THROW(reader.kindOf(Uid{1000}), Error);
}

// Goes through ArchiveView instead of the reader, because the sharing is a property of the written
// entries: two objects of the same class chain must carry the same $class UID.
TEST(KeyedArchiveTest, ClassRecordsAreShared) {
    KeyedArchive::Writer writer;
    const Uid a = writer.add(writer.object({"Sample", "NSObject"}));
    const Uid b = writer.add(writer.object({"Sample", "NSObject"}));
    const ArchiveView view(writer.finish(writer.array({a, b})));
    plist_t items = view.field(view.root(), "NS.objects");
    plist_t first = view.entry(plist_array_get_item(items, 0));
    plist_t second = view.entry(plist_array_get_item(items, 1));
    std::uint64_t firstClass = 0, secondClass = 0;
    plist_get_uid_val(view.field(first, "$class"), &firstClass);
    plist_get_uid_val(view.field(second, "$class"), &secondClass);
    EXPECT_EQ(firstClass, secondClass);
}

// A string object may hold its text directly in NS.string or refer to another entry there, and
// decodeString has to follow both. The mutable subclass is accepted through its class chain.
TEST(KeyedArchiveTest, StringsInTheirObjectForms) {
    KeyedArchive::Writer writer;
    auto mutableInline = writer.object({"NSMutableString", "NSString", "NSObject"});
    mutableInline.set("NS.string", std::string("inline"));
    const Uid first = writer.add(std::move(mutableInline));
    auto byReference = writer.object({"NSString", "NSObject"});
    byReference.set("NS.string", writer.string("referenced"));
    const Uid second = writer.add(std::move(byReference));
    const Uid other = writer.add(writer.object({"NSNumber", "NSObject"}));
    Reader reader(writer.finish(writer.array({first, second, other})));
    EXPECT_EQ(reader.decodeString(first), "inline");
    EXPECT_EQ(reader.decodeString(second), "referenced");
    // Caught by hand, since EXPECT_THROW would check the type only and not the kind or the
    // message, which has to name the class.
    try {
        reader.decodeString(other);
        FAIL() << "decoded";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::unsupportedClass);
        EXPECT_STREQ(error.what(), "The keyed archive holds an object of a class that cannot be decoded (NSNumber).");
    }
}

TEST(KeyedArchiveTest, HeadersThatAreNotTheArchiversAreRefused) {
    // Each case spoils one thing in the header and leaves the rest valid, so a refusal can only
    // come from that change. The root given as the integer 1, for example, has the right number
    // for the real root entry and is wrong only in type.
    const std::vector<std::pair<const char*, std::function<void(plist_t)>>> cases{
        {"another archiver", [](plist_t top) { plist_dict_set_item(top, "$archiver", plist_new_string("NSArchiver")); }},
        {"archiver missing", [](plist_t top) { plist_dict_remove_item(top, "$archiver"); }},
        {"another version", [](plist_t top) { plist_dict_set_item(top, "$version", plist_new_uint(99999)); }},
        {"version as text", [](plist_t top) { plist_dict_set_item(top, "$version", plist_new_string("100000")); }},
        {"objects missing", [](plist_t top) { plist_dict_remove_item(top, "$objects"); }},
        {"objects empty", [](plist_t top) { plist_dict_set_item(top, "$objects", plist_new_array()); }},
        {"objects not a list", [](plist_t top) { plist_dict_set_item(top, "$objects", plist_new_dict()); }},
        {"no $null first",
         [](plist_t top) { plist_array_set_item(plist_dict_get_item(top, "$objects"), plist_new_string("null"), 0); }},
        {"top missing", [](plist_t top) { plist_dict_remove_item(top, "$top"); }},
        {"root not a reference",
         [](plist_t top) { plist_dict_set_item(plist_dict_get_item(top, "$top"), "root", plist_new_uint(1)); }},
    };
    for (const auto& [what, change] : cases) {
        // Parsed anew for each case, because the change is made in place and would otherwise carry
        // over into the next one.
        auto top = parseBinary(sampleArchive());
        change(top.get());
        try {
            Reader reader(toBinary(top.get()));
            // Not fatal, so that the remaining cases still run and one pass names all headers that
            // were accepted.
            ADD_FAILURE() << what << ": read";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), Error::Kind::notAnArchive) << what;
        }
    }
}

TEST(KeyedArchiveTest, VisitsStopCyclesAndDepth) {
    Reader reader(sampleArchive());
    {
        // A Visit marks its entry as being read until it is destroyed. Opening the same entry
        // again in that time means that the object contains itself.
        Reader::Visit outer(reader, Uid{1});
        EXPECT_THROW(Reader::Visit again(reader, Uid{1}), Error);
        // The null object may appear at any depth.
        Reader::Visit null1(reader, Uid{0});
        Reader::Visit null2(reader, Uid{0});
    }
    // This would throw if the inner block, or the visit that failed inside it, had left entry 1
    // marked.
    Reader::Visit afterwards(reader, Uid{1});  // the failed visit left nothing behind

    // The visits are kept in a vector so that they stay open together; a local in the loop would
    // close at the end of each pass, and the depth would not grow.
    std::vector<std::unique_ptr<Reader::Visit>> chain;
    try {
        // Visits the null entry, which may be repeated, so that only the depth limit can end the
        // loop and not the cycle check. It must do so within maximumDepth + 1 further visits.
        for (std::uint64_t i = 0; i <= KeyedArchive::maximumDepth; ++i) chain.push_back(std::make_unique<Reader::Visit>(reader, Uid{0}));
        FAIL() << "no depth limit";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::tooDeep);
    }
}

} // namespace
} // namespace Quorvel
