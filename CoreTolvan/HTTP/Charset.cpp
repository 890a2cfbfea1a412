#include "CoreTolvan/HTTP/Charset.h"

#include "CoreTolvan/HTTP/TextEncoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>

namespace CoreTolvan {

namespace {

constexpr std::size_t pivotSize = 4096;

// The encodings of the Encoding Standard that a converter writes, with their labels. ICU's GB
// 18030 converter does GBK too, as it read "gbk" and "gb2312" before. Without a converter here:
// the replacement encoding (it only reads) and x-user-defined.
struct Known {
    std::string_view name;
    const char* converter;
    std::string_view labels; // separated by spaces
};

constexpr std::array<Known, 40> known{{
    {"UTF-8", "UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "ibm-866_P100-1995", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "ibm-912_P100-1995",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", "ibm-913_P100-2000",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", "ibm-914_P100-1995",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", "ibm-915_P100-1995",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", "ibm-1089_P100-1995",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", "ibm-9005_X110-2007",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", "ibm-5012_P100-1999",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", "ibm-5012_P100-1999", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "iso-8859_10-1998", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "ibm-921_P100-1995", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "iso-8859_14-1998", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "ibm-923_P100-1998", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "iso-8859_16-2001", "iso-8859-16"},
    {"KOI8-R", "ibm-878_P100-1996", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "ibm-1168_P100-2002", "koi8-ru koi8-u"},
    {"macintosh", "macos-0_2-10.2", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "windows-874-2000", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "ibm-5346_P100-1998", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "ibm-5347_P100-1998", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "ibm-5348_P100-1997",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "ibm-5349_P100-1998", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "ibm-5350_P100-1998",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", "ibm-9447_P100-2002", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "ibm-9448_X100-2005", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "ibm-9449_P100-2002", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "ibm-5354_P100-1998", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "macos-7_3-10.2", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", "gb18030", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "gb18030", "gb18030"},
    {"Big5", "ibm-1375_P100-2008", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "euc-jp-2007", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "ISO_2022,locale=ja,version=0", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", "ibm-943_P15A-2003", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR", "windows-949-2000",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {"UTF-16BE", "UTF-16BE", "unicodefffe utf-16be"},
    {"UTF-16LE", "UTF-16LE", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    // Not named by any label: bytes written one ISO Latin-1 character each.
    {"ISO-8859-1", "ISO-8859-1", ""},
}};

} // namespace

struct CharsetTable {
    static const std::array<Charset, known.size()>& all() {
        static const auto table = []<std::size_t... i>(std::index_sequence<i...>) {
            return std::array<Charset, known.size()>{Charset(known[i].name, known[i].converter)...};
        }(std::make_index_sequence<known.size()>());
        return table;
    }
};

namespace {

const std::array<Charset, known.size()>& charsets() { return CharsetTable::all(); }

const Charset& charsetNamed(std::string_view name) {
    const auto found = std::find_if(known.begin(), known.end(), [&](const Known& k) { return k.name == name; });
    return charsets()[static_cast<std::size_t>(found - known.begin())];
}

bool isASCIIWhitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

const std::unordered_map<std::string_view, const Charset*>& labels() {
    static const auto table = [] {
        std::unordered_map<std::string_view, const Charset*> labels;
        for (std::size_t i = 0; i < known.size(); ++i) {
            UErrorCode status = U_ZERO_ERROR;
            UConverter* converter = ucnv_open(known[i].converter, &status);
            if (converter) ucnv_close(converter);
            // Left out when this ICU lacks the converter's data: such a label reads as unknown.
            if (U_FAILURE(status)) continue;
            for (std::string_view rest = known[i].labels; !rest.empty();) {
                const auto space = rest.find(' ');
                labels.emplace(rest.substr(0, space), &charsets()[i]);
                rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            }
        }
        return labels;
    }();
    return table;
}

// Bytes at the end of UTF-8 text that begin a character the next piece completes.
std::size_t openTail(std::string_view text) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

void U_CALLCONV writeLatin1Control(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t,
                                   UChar32 codePoint, UConverterCallbackReason reason, UErrorCode* status) {
    // Anything else stays an error, which stops the conversion.
    if (reason != UCNV_UNASSIGNED || codePoint < 0x80 || codePoint > 0x9F) return;
    *status = U_ZERO_ERROR;
    const char byte = static_cast<char>(codePoint);
    ucnv_cbFromUWriteBytes(args, &byte, 1, 0, status);
}

UConverter* openStopping(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (U_FAILURE(status)) return nullptr;
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFallback(converter, false);
    if (U_FAILURE(status)) {
        ucnv_close(converter);
        return nullptr;
    }
    return converter;
}

} // namespace

const Charset* Charset::forLabel(std::string_view label) {
    while (!label.empty() && isASCIIWhitespace(label.front())) label.remove_prefix(1);
    while (!label.empty() && isASCIIWhitespace(label.back())) label.remove_suffix(1);
    std::string lower(label);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto found = labels().find(lower);
    return found == labels().end() ? nullptr : found->second;
}

const Charset& Charset::utf8() { return charsetNamed("UTF-8"); }
const Charset& Charset::windows1252() { return charsetNamed("windows-1252"); }
const Charset& Charset::latin1() { return charsetNamed("ISO-8859-1"); }

void CharsetConverter::Closer::operator()(UConverter* converter) const { ucnv_close(converter); }

CharsetConverter::CharsetConverter(const Charset& charset, Direction direction) : direction_(direction) {
    // UTF-8 in and out is only checked, not converted twice.
    if (&charset == &Charset::utf8()) return;
    charset_.reset(openStopping(charset.converter_));
    utf8_.reset(openStopping("UTF-8"));
    failed_ = !charset_ || !utf8_;
    pivot_ = std::make_unique<char16_t[]>(pivotSize);
    pivotSource_ = pivotTarget_ = pivot_.get();
}

CharsetConverter::~CharsetConverter() = default;

void CharsetConverter::takeLatin1Controls() {
    if (!charset_ || direction_ != Direction::encode) return;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(charset_.get(), writeLatin1Control, nullptr, nullptr, nullptr, &status);
}

bool CharsetConverter::add(std::string_view piece, bool last, std::string& out) { return convert(piece, last, out); }

bool CharsetConverter::add(std::string_view piece, bool last, std::vector<std::uint8_t>& out) {
    return convert(piece, last, out);
}

template <typename Out>
bool CharsetConverter::convert(std::string_view piece, bool last, Out& out) {
    if (failed_) return false;
    if (!charset_) {
        // UTF-8 as it is, a character cut between pieces held back until it is whole.
        std::string joined;
        if (!open_.empty()) {
            joined = open_ + std::string(piece);
            piece = joined;
            open_.clear();
        }
        const std::size_t tail = last ? 0 : openTail(piece);
        const std::string_view whole = piece.substr(0, piece.size() - tail);
        if (!isWellFormedUTF8(whole)) {
            failed_ = true;
            return false;
        }
        out.insert(out.end(), whole.begin(), whole.end());
        open_.assign(piece.substr(whole.size()));
        return true;
    }
    UConverter* source = direction_ == Direction::encode ? utf8_.get() : charset_.get();
    UConverter* target = direction_ == Direction::encode ? charset_.get() : utf8_.get();
    // ICU takes no null source, which an empty piece may have.
    static constexpr char none = 0;
    const char* in = piece.empty() ? &none : piece.data();
    const char* const inEnd = in + piece.size();
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        char* written = buffer.data();
        UErrorCode status = U_ZERO_ERROR;
        ucnv_convertEx(target, source, &written, buffer.data() + buffer.size(), &in, inEnd, pivot_.get(),
                       &pivotSource_, &pivotTarget_, pivot_.get() + pivotSize, !started_, last, &status);
        started_ = true;
        out.insert(out.end(), buffer.data(), written);
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status)) {
            failed_ = true;
            return false;
        }
        return true;
    }
}

} // namespace CoreTolvan
