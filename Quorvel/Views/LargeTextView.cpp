/*
 * Shows and edits a large UTF-8 text addressed by byte positions, laying out the rows on screen
 * rather than the whole text. Rows are worked out on demand from the bounds of a line and cuts
 * every `columns_` bytes, so painting, hit testing, caret movement and scrolling share rowAt,
 * nextRow and previousRow. The text is a view of memory held by `owner_` until an edit, when
 * replace copies it to `edited_`; typing, pasting, cutting, undo and redo all end in replace.
 * After `text_` changes, textChanged must drop the stale caches before updateScrollBar or anything
 * else asks for rows. The scroll bar counts bytes divided by `scale_`, while `top_` holds the
 * exact first byte shown.
 */
#include "Quorvel/Views/LargeTextView.h"

#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/Fonts.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Quorvel {

namespace {

// Pixels left free beside the text. paintEvent, caretX and positionInRow must use the same value,
// or clicks would land beside the characters drawn.
constexpr int padding = 4;
// Line feeds are counted per block of this many bytes: 800 counts for 50 MB.
constexpr std::size_t blockSize = 64 * 1024;

// UTF-8 continuation bytes have the form 10xxxxxx. In C3 A9 (é) the second byte masked with 0xc0
// gives 0x80, the first gives 0xc0.
bool isContinuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

// Every byte from 0x80 up counts as part of a word, so a multi-byte character is not split and
// accented letters stay in their word; punctuation outside ASCII joins words too. The cast matters
// because char may be signed.
bool isWordByte(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    return value >= 0x80 || value == '_' || (value >= '0' && value <= '9') || (value >= 'a' && value <= 'z') ||
           (value >= 'A' && value <= 'Z');
}

// Counts line feeds, bytes that begin a character (no continuation byte), or UTF-16 units (one
// per character, two for a four-byte one), sixteen bytes at a time.
enum class Count { feeds, characters, utf16 };

// Whole groups of sixteen bytes go through SSE2 where it is there, the rest through the plain
// loop. Both must apply the same tests, as one call usually uses both. Nothing is validated:
// malformed bytes are classed by their bit pattern alone.
std::size_t countBytes(const char* at, std::size_t length, Count what) {
    std::size_t total = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    // As signed bytes, continuation bytes (0x80-0xbf) are -128..-65.
    const __m128i belowLeading = _mm_set1_epi8(-65);
    // SSE2 has no unsigned byte comparison, so "at least 0xf0" is tested as max(byte, 0xf0) ==
    // byte.
    const __m128i fourByteLeading = _mm_set1_epi8(static_cast<char>(0xf0));
    // Stops before a group would reach past the end; the load takes unaligned addresses, so `at`
    // may point anywhere in the text.
    for (; i + 16 <= length; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
        switch (what) {
        case Count::feeds:
            // The comparison sets matching bytes to 0xff, movemask gathers one bit from each, and
            // popcount counts them.
            total += static_cast<std::size_t>(__builtin_popcount(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed))));
            break;
        case Count::characters:
            // Above -65 lie 0x00-0x7f (0 to 127) and 0xc0-0xff (-64 to -1), which are the bytes
            // that begin a character.
            total += static_cast<std::size_t>(__builtin_popcount(_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, belowLeading))));
            break;
        case Count::utf16:
            // The lead of a four-byte character is counted a second time for its low surrogate.
            // For 61 F0 9F 98 80 the leads give 2 and the F0 one more, so 3 units.
            total += static_cast<std::size_t>(__builtin_popcount(_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, belowLeading))) +
                                              __builtin_popcount(_mm_movemask_epi8(
                                                  _mm_cmpeq_epi8(_mm_max_epu8(bytes, fourByteLeading), bytes))));
            break;
        }
    }
#endif
    // The last bytes, fewer than sixteen, or all of them without SSE2.
    for (; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(at[i]);
        switch (what) {
        case Count::feeds: total += byte == '\n'; break;
        case Count::characters: total += (byte & 0xc0) != 0x80; break;
        case Count::utf16: total += ((byte & 0xc0) != 0x80) + (byte >= 0xf0); break;
        }
    }
    return total;
}

// The character at the start of `bytes`: its code point and length; a byte that does not begin
// a well-formed character stands for U+FFFD alone.
std::pair<char32_t, std::size_t> decodeCharacter(std::string_view bytes) {
    // `bytes` must not be empty. Callers pass up to four bytes, the longest character there is.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // The high bits of the lead give the length, its low bits the top of the value. `minimum` is
    // the smallest code point that needs this length, used below to refuse overlong forms.
    if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte without a lead, or 0xf8 and above, which begins nothing in UTF-8.
        return {0xfffd, 1};
    }
    // The character is cut off by the end of the input; its lead stands alone and the bytes after
    // it are read in their turn.
    if (bytes.size() < length) return {0xfffd, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(bytes[i])) return {0xfffd, 1};
        // Each continuation byte adds six bits. E2 82 AC goes 0x2, then 0x82, then 0x20AC, the
        // euro sign.
        value = (value << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3f);
    }
    // Refuses overlong forms (C0 AF would give 0x2F, below 0x80), values past the end of Unicode
    // and surrogates. The length returned is 1, not the length claimed, so loops over malformed
    // text still advance and skip nothing.
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return {0xfffd, 1};
    return {value, length};
}

// The selected bytes as text for other programs, converted only when one of them asks: a
// selection of the whole of a large text would otherwise be converted on every mouse release.
class SelectionMimeData : public QMimeData {
public:
    // Holds a view and a share of its owner, so offering a selection costs the same whatever its
    // size.
    SelectionMimeData(std::string_view bytes, std::shared_ptr<const void> owner)
        : bytes_(bytes), owner_(std::move(owner)) {}

    QStringList formats() const override {
        return {QStringLiteral("text/plain"), QStringLiteral("text/plain;charset=utf-8")};
    }
    bool hasFormat(const QString& type) const override { return formats().contains(type); }

protected:
    // The bytes are copied here, at the moment of the request. A request for a QString gets them
    // decoded, any other gets the raw UTF-8.
    QVariant retrieveData(const QString& type, QMetaType preferred) const override {
        if (!hasFormat(type)) return {};
        const QByteArray bytes(bytes_.data(), static_cast<qsizetype>(bytes_.size()));
        if (preferred.id() == QMetaType::QString) return QString::fromUtf8(bytes);
        return bytes;
    }

private:
    std::string_view bytes_;
    std::shared_ptr<const void> owner_; // keeps bytes_ alive; an edit copies the text before it changes it
};

} // namespace

// Lengths are in bytes and leave out the line feed: "ab\ncde" gives 3, an empty text 0. A last
// line without a feed counts as well.
std::size_t LargeTextView::longestLineLength(std::string_view text) {
    std::size_t longest = 0;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (at < end) {
        const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* lineEnd = feed ? feed : end;
        longest = std::max(longest, static_cast<std::size_t>(lineEnd - at));
        at = lineEnd + 1;
    }
    return longest;
}

namespace {

// Searches are made a piece at a time, so that a cancelled one stops soon and a case-insensitive
// one folds a piece, not the text.
constexpr std::size_t searchPiece = 1024 * 1024;

bool isAscii(const QByteArray& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

// Changes A to Z alone and keeps one byte for one byte, so an offset in a folded piece is the same
// offset in the text.
char asciiLower(char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
}

// The byte length of the first `units` UTF-16 units of a piece, as QString::fromUtf8 counts them.
std::size_t bytesForUnits(std::string_view piece, qsizetype units) {
    std::size_t at = 0;
    // Walks characters until the units are used up. In "a😀b", 3 units are 1 + 4 = 5 bytes.
    // Malformed bytes count as one unit each here.
    while (units > 0 && at < piece.size()) {
        const auto [character, length] = decodeCharacter(piece.substr(at, std::min<std::size_t>(4, piece.size() - at)));
        units -= QChar::requiresSurrogates(character) ? 2 : 1;
        at += length;
    }
    return at;
}

} // namespace

// Positions are bytes. Forward gives the first match beginning in [from, to), which may end past
// `to`; backward gives the last match lying wholly in [from, to). Cancelling returns none, just as
// finding nothing does, so a caller that must tell them apart has to look at the flag itself.
std::optional<LargeTextView::Match> LargeTextView::find(std::string_view text, const QString& needle,
                                                        Qt::CaseSensitivity cs, std::size_t from, std::size_t to,
                                                        bool forward, const std::atomic<bool>* cancelled) {
    const QByteArray bytes = needle.toUtf8();
    // A `to` past the end means the end of the text. An empty needle or an empty range finds
    // nothing.
    to = std::min(to, text.size());
    if (bytes.isEmpty() || from >= to) return std::nullopt;
    // A piece reaches this far past its end so that a match beginning in it is whole.
    const std::size_t reach = longestMatch(needle);
    // Chooses between the two ways of searching: bytes directly for an ASCII needle, or conversion
    // to UTF-16 and Qt's own comparison for others.
    const bool ascii = isAscii(bytes);
    const bool caseless = cs == Qt::CaseInsensitive;
    std::string lowerNeedle;
    if (ascii && caseless) std::transform(bytes.begin(), bytes.end(), std::back_inserter(lowerNeedle), asciiLower);
    // Relaxed order is enough, as the flag only asks to stop and no other data is read on the
    // strength of it. It is looked at once per piece.
    const auto isCancelled = [&] { return cancelled && cancelled->load(std::memory_order_relaxed); };
    // Matches in text[begin, end): all of them, when `all`, else the first.
    std::string folded;
    // The matches come back in ascending order with positions in the whole text, not the piece;
    // both loops below rely on that order. `folded` is declared outside so that its memory is
    // reused from piece to piece.
    const auto matchesIn = [&](std::size_t begin, std::size_t end, bool all) {
        std::vector<Match> found;
        const std::string_view piece = text.substr(begin, end - begin);
        if (ascii) {
            // Bytes below 0x80 are whole characters in UTF-8, so an ASCII needle is searched in
            // the bytes (folded for case); only the Kelvin sign and the long s would fold onto
            // ASCII letters, and they are left as they are.
            std::string_view haystack = piece;
            std::string_view sought(bytes.data(), static_cast<std::size_t>(bytes.size()));
            if (caseless) {
                // Folding keeps the length, so offsets found in `haystack` hold for `piece` too.
                folded.resize(piece.size());
                std::transform(piece.begin(), piece.end(), folded.begin(), asciiLower);
                haystack = folded;
                sought = lowerNeedle;
            }
            // The search resumes one byte after the start of a hit, not after its end, so
            // overlapping matches are found: "aa" in "aaa" gives 0 and 1. The backward search
            // needs this to find the very last one.
            for (std::size_t at = 0; at + sought.size() <= haystack.size();) {
                // memmem takes lengths, so zero bytes in the text do not end the search.
                const void* hit = memmem(haystack.data() + at, haystack.size() - at, sought.data(), sought.size());
                if (!hit) break;
                const auto offset = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
                found.push_back({begin + offset, begin + offset + sought.size()});
                if (!all) break;
                at = offset + 1;
            }
            return found;
        }
        // Positions in the converted piece are UTF-16 units and have to be turned back into bytes
        // for each hit.
        const QString converted = QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size()));
        for (qsizetype at = 0;;) {
            const qsizetype hit = converted.indexOf(needle, at, cs);
            if (hit < 0) break;
            // The length is measured in the text found, not taken from the needle: ignoring case,
            // a match may have other bytes, as Ⱥ takes two and ⱥ three, while both are one unit.
            const std::size_t start = bytesForUnits(piece, hit);
            const std::size_t length = bytesForUnits(piece.substr(start), needle.size());
            found.push_back({begin + start, begin + start + length});
            if (!all) break;
            at = hit + 1;
        }
        return found;
    };
    // Pieces start at the start of a character.
    const auto characterStart = [&](std::size_t position) {
        while (position > 0 && position < text.size() && isContinuation(text[position])) --position;
        return position;
    };
    if (forward) {
        // `begin` may fall before `from` when `from` points inside a character; the check on each
        // match below drops what begins too early.
        for (std::size_t begin = characterStart(from); begin < to;) {
            if (isCancelled()) return std::nullopt;
            // The cut moves back to the start of a character, so that neither piece converts half
            // of one.
            const std::size_t end = std::min(to, characterStart(std::min(text.size(), begin + searchPiece)));
            // In a long run of continuation bytes the cut could move back to `begin` or before it.
            // The piece then takes all that is left, so the loop still advances.
            const std::size_t pieceEnd = end > begin ? end : to;
            // The piece is read `reach` bytes beyond its end, while the next one starts at
            // `pieceEnd`: a match across the boundary is seen whole by the piece it begins in.
            for (const Match& match : matchesIn(begin, std::min(text.size(), pieceEnd + reach), true)) {
                if (match.begin >= from && match.begin < to) return match;
                // Matches are in order, so the ones after this begin too late as well.
                if (match.begin >= to) break;
            }
            begin = pieceEnd;
        }
        return std::nullopt;
    }
    // Pieces are taken from the end of the range towards its start, so the first piece with a
    // fitting match holds the last one.
    for (std::size_t end = to; end > from;) {
        if (isCancelled()) return std::nullopt;
        const std::size_t begin = std::max(from, characterStart(end > searchPiece ? end - searchPiece : 0));
        // As in the forward search, a cut that does not come before `end` widens the piece, here
        // down to `from`, to keep the loop moving.
        const std::size_t pieceBegin = begin < end ? begin : from;
        // Reading stops at `to`, since a backward match has to end by then.
        const std::vector<Match> found = matchesIn(pieceBegin, std::min(to, end + reach), true);
        // Walks the ascending list from its end, so the first that fits is the last in the text.
        for (auto match = found.rbegin(); match != found.rend(); ++match) {
            if (match->end <= to && match->begin >= from) return *match;
        }
        end = pieceBegin;
    }
    return std::nullopt;
}

// The size is compared first, so a text that is already too big is not scanned for its longest
// line.
bool LargeTextView::isTooLargeForCodeView(std::string_view text) {
    return text.size() > largestTextForCodeView || longestLineLength(text) > longestLineForCodeView;
}

LargeTextView::LargeTextView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    // Rows are cut to the width of the viewport, so there is no sideways scrolling.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setFont(codeFont());
    // The scroll bar's steps go by rows, not by the bytes its range counts.
    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this](int action) {
        // Qt emits actionTriggered after it has moved the slider position and before the value
        // follows, so setting the position here replaces Qt's own step.
        long long rows = 0;
        switch (action) {
        case QAbstractSlider::SliderSingleStepAdd: rows = 1; break;
        case QAbstractSlider::SliderSingleStepSub: rows = -1; break;
        case QAbstractSlider::SliderPageStepAdd: rows = visibleRows(); break;
        case QAbstractSlider::SliderPageStepSub: rows = -visibleRows(); break;
        // Dragging the slider and jumps to either end keep the position Qt gave them.
        default: return;
        }
        const Row target = rowsAway(rowAt(top_), rows);
        // The value that follows reaches scrollContentsBy, which turns it back into a row. With a
        // scale of 1 the slider value is the first byte of the target row.
        verticalScrollBar()->setSliderPosition(static_cast<int>(std::min<std::size_t>(target.begin / scale_, INT_MAX)));
    });
    // Goes through setText, so an empty view starts with valid caches, columns and scroll range.
    clear();
}

LargeTextView::~LargeTextView() = default;

// `owner` must keep the bytes of `text` alive for as long as they are shown. Emits
// selectionChanged but not textEdited, since the user changed nothing.
void LargeTextView::setText(std::string_view text, std::shared_ptr<const void> owner) {
    owner_ = std::move(owner);
    edited_.reset();
    text_ = text;
    // The recorded edits hold positions in the former text and would damage this one.
    undoStack_.clear();
    redoStack_.clear();
    anchor_ = caret_ = top_ = 0;
    // A negative goal means that none is set; the next vertical move then takes the caret's own x.
    goalX_ = -1;
    // Must come before updateScrollBar, which asks for rows and would otherwise use line bounds of
    // the former text.
    textChanged(0);
    updateScrollBar();
    viewport()->update();
    emit selectionChanged();
}

// The new text must begin with the bytes already shown: caret, anchor and first row stay where
// they are, and line feeds counted so far are kept. Selection signals are not sent, as the
// selection does not move.
void LargeTextView::setGrownText(std::string_view text, std::shared_ptr<const void> owner) {
    // Taken before `text_` is replaced; it marks where the new bytes begin.
    const std::size_t before = text_.size();
    owner_ = std::move(owner);
    edited_.reset();
    text_ = text;
    textChanged(before);
    updateScrollBar();
    viewport()->update();
}

void LargeTextView::clear() {
    setText({}, nullptr);
}

// After an edit the text lives in `edited_` and `owner_` is empty. Whoever holds the result raises
// the use count of `edited_`, which makes the next replace work on a copy instead of changing
// bytes under the reader.
std::shared_ptr<const void> LargeTextView::textOwner() const {
    if (edited_) return edited_;
    return owner_;
}

// Input methods are switched on with editing, so a read-only view does not open one. The undo
// history is kept across the change.
void LargeTextView::setEditable(bool editable) {
    editable_ = editable;
    setAttribute(Qt::WA_InputMethodEnabled, editable);
}

// Capacity, not size, because that is the memory actually held.
std::size_t LargeTextView::indexBytes() const {
    return feedsBeforeBlock_.capacity() * sizeof(std::uint64_t);
}

// Entry k of the index holds the line feeds in the first k blocks. A change at byte 150000 lies in
// block 2, so entries 0 to 2 stay, covering the first 131072 bytes, and later ones are counted
// anew by lineOf when needed.
void LargeTextView::textChanged(std::size_t from) {
    // Counts of blocks before the one changed stay true.
    feedsBeforeBlock_.resize(std::min(feedsBeforeBlock_.size(), from / blockSize + 1));
    // Entry 0 must exist: lineOf reads the last entry to build the next.
    if (feedsBeforeBlock_.empty()) feedsBeforeBlock_.push_back(0);
    // No position is both at least 1 and at most 0, so this bounds pair matches nothing and the
    // next lineBounds searches again.
    lastLine_ = {1, 0};
}

// The bounds leave out the line feed, and a position on the feed belongs to the line it ends. In
// "ab\ncd" position 2 gives {0, 2} and position 3 gives {3, 5}. `position` must not be past the
// end of the text.
std::pair<std::size_t, std::size_t> LargeTextView::lineBounds(std::size_t position) const {
    // The line found last is remembered, since the rows of one very long line would otherwise each
    // scan it from end to end.
    if (lastLine_.first <= position && position <= lastLine_.second) return lastLine_;
    if (text_.empty()) return {0, 0};
    const char* const data = text_.data();
    std::size_t start = 0;
    // Searches the bytes before `position` only, so a feed at `position` itself ends this line
    // rather than starting it.
    if (position > 0) {
        if (const void* feed = memrchr(data, '\n', position)) start = static_cast<std::size_t>(static_cast<const char*>(feed) - data) + 1;
    }
    std::size_t end = text_.size();
    if (const void* feed = std::memchr(data + position, '\n', text_.size() - position))
        end = static_cast<std::size_t>(static_cast<const char*>(feed) - data);
    lastLine_ = {start, end};
    return lastLine_;
}

// `index` must be a row the line has; an empty line has row 0. Both ends come from the same `cut`,
// so neighbouring rows meet exactly.
LargeTextView::Row LargeTextView::rowInLine(std::size_t lineStart, std::size_t lineEnd, std::size_t index) const {
    // A cut falling inside a character moves back to its start; never more than three bytes, so
    // that bytes which are not UTF-8 still give rows that hold something.
    const auto cut = [&](std::size_t position) {
        for (int back = 0; back < 3 && position > lineStart && isContinuation(text_[position]); ++back) --position;
        return position;
    };
    // With 80 columns and a two-byte character at 79 and 80, the cut at 80 moves to 79: row 0 ends
    // there and row 1 begins there.
    const std::size_t begin = index == 0 ? lineStart : cut(lineStart + index * columns_);
    const std::size_t end = lineStart + (index + 1) * columns_ < lineEnd ? cut(lineStart + (index + 1) * columns_) : lineEnd;
    return {begin, end, lineStart, lineEnd};
}

LargeTextView::Row LargeTextView::rowAt(std::size_t position) const {
    position = std::min(position, text_.size());
    const auto [start, end] = lineBounds(position);
    const std::size_t length = end - start;
    // Uses length - 1 so that a full last row is not followed by an empty one: 160 bytes in 80
    // columns end with index 1, not 2.
    const std::size_t lastIndex = length == 0 ? 0 : (length - 1) / columns_;
    // The division goes by the nominal cuts, so it can be one too low near a cut that moved back:
    // with row 1 beginning at 79, position 79 divides to 0. The end of a full line divides one too
    // high and is held to the last row.
    std::size_t index = std::min((position - start) / columns_, lastIndex);
    // A position at a cut belongs to the row that begins there.
    if (index < lastIndex && rowInLine(start, end, index + 1).begin <= position) ++index;
    return rowInLine(start, end, index);
}

std::optional<LargeTextView::Row> LargeTextView::nextRow(const Row& row) const {
    // The end of a cut row lies up to three bytes before its nominal cut. Adding 3 makes up for
    // it: with 80 columns, ends at 77 to 80 all give index 1.
    if (row.end < row.lineEnd) return rowInLine(row.lineStart, row.lineEnd, (row.end - row.lineStart + 3) / columns_);
    // The line reaches the end of the text, so nothing follows. After a final line feed this does
    // not hold, and an empty last row is given.
    if (row.lineEnd >= text_.size()) return std::nullopt;
    const std::size_t start = row.lineEnd + 1;
    // The end of the new line is found by a scan from its start; `start` may equal the size, and
    // the length searched is then zero.
    const auto* feed = static_cast<const char*>(std::memchr(text_.data() + start, '\n', text_.size() - start));
    const std::size_t end = feed ? static_cast<std::size_t>(feed - text_.data()) : text_.size();
    return rowInLine(start, end, 0);
}

std::optional<LargeTextView::Row> LargeTextView::previousRow(const Row& row) const {
    // The byte before a row's start lies in the row above, whatever the cuts did.
    if (row.begin > row.lineStart) return rowAt(row.begin - 1);
    if (row.lineStart == 0) return std::nullopt;
    // This is the position of the line feed, which belongs to the line before, so rowAt gives that
    // line's last row.
    return rowAt(row.lineStart - 1);
}

// Steps one row at a time and stops at the first or last row, so a count that is too large gives
// the edge row. The cost grows with the count; callers pass pages or wheel steps.
LargeTextView::Row LargeTextView::rowsAway(Row row, long long count) const {
    for (; count > 0; --count) {
        auto next = nextRow(row);
        if (!next) break;
        row = *next;
    }
    for (; count < 0; ++count) {
        auto previous = previousRow(row);
        if (!previous) break;
        row = *previous;
    }
    return row;
}

int LargeTextView::rowHeight() const {
    return static_cast<int>(QFontMetricsF(codeFont()).height()) + 1;
}

// Counts whole rows, and at least one, so that page moves still move in a very low viewport.
int LargeTextView::visibleRows() const {
    return std::max(1, viewport()->height() / rowHeight());
}

// Must run after each change of text or size: it settles the columns first, since every row
// depends on them, then the range, then `top_`.
void LargeTextView::updateScrollBar() {
    const double charWidth = QFontMetricsF(codeFont()).horizontalAdvance(QLatin1Char('0'));
    const int usable = viewport()->width() - 2 * padding;
    // One byte is taken as one column, so rows of multi-byte characters come out shorter than the
    // viewport. The least value of 16 keeps rows longer than the few bytes a cut may move.
    const std::size_t columns = std::max<std::size_t>(16, charWidth > 0 ? static_cast<std::size_t>(usable / charWidth) : 80);
    if (columns != columns_) {
        columns_ = columns;
        lastLine_ = {1, 0};
    }
    // The last page starts this many rows before the last row.
    const std::size_t lastTop = rowsAway(rowAt(text_.size()), 1 - visibleRows()).begin;
    // Scroll bars hold an int. A last top of 5,000,000,000 gives 5,000,000,000 / 2,147,483,647 + 1
    // = 3, and the range then ends at 1,666,666,666.
    scale_ = lastTop / INT_MAX + 1;
    QScrollBar* bar = verticalScrollBar();
    // While this is set, scrollContentsBy leaves `top_` alone; the value of the bar is rounded by
    // the scale and would spoil the exact byte.
    movingBar_ = true;
    bar->setRange(0, static_cast<int>(lastTop / scale_));
    // The page in bytes, as the range is, which gives the handle its size in proportion to the
    // text.
    bar->setPageStep(static_cast<int>(std::clamp<std::size_t>(visibleRows() * columns_ / scale_, 1, INT_MAX)));
    bar->setSingleStep(1);
    // The old first byte may no longer begin a row under the new columns, or may lie past the last
    // page.
    top_ = rowAt(std::min(top_, lastTop)).begin;
    bar->setValue(static_cast<int>(top_ / scale_));
    movingBar_ = false;
}

// `rowBegin` must be the first byte of a row, as given by rowAt or a function built on it. `top_`
// is set before the bar moves, because moving it repaints.
void LargeTextView::scrollToRow(std::size_t rowBegin) {
    top_ = rowBegin;
    movingBar_ = true;
    verticalScrollBar()->setValue(static_cast<int>(std::min<std::size_t>(top_ / scale_, INT_MAX)));
    movingBar_ = false;
    viewport()->update();
}

void LargeTextView::scrollToPosition(std::size_t position) {
    scrollToRow(rowAt(std::min(position, text_.size())).begin);
    // The start of the last page, read back from the bar; with a scale above 1 it is rounded down
    // to a multiple of the scale.
    const std::size_t lastTop = static_cast<std::size_t>(verticalScrollBar()->maximum()) * scale_;
    if (top_ > lastTop) scrollToRow(rowAt(lastTop).begin);
}

// Qt calls this whenever the value of the bar changes, also for the view's own moves. A value
// times the scale may fall in the middle of a row, hence rowAt.
void LargeTextView::scrollContentsBy(int, int) {
    // The bar moved by the user: the row at its byte.
    if (!movingBar_) top_ = rowAt(static_cast<std::size_t>(std::max(0, verticalScrollBar()->value())) * scale_).begin;
    viewport()->update();
}

void LargeTextView::wheelEvent(QWheelEvent* event) {
    // 120 units are one notch of a wheel. With 3 lines a notch, a touchpad delta of -20 adds 0.5,
    // so it takes two such events to move one row.
    wheelRemainder_ += -event->angleDelta().y() / 120.0 * QApplication::wheelScrollLines();
    const auto rows = static_cast<long long>(wheelRemainder_);
    // Only the whole rows are taken off. The cast rounds towards zero, so the rest keeps its sign
    // in both directions.
    wheelRemainder_ -= static_cast<double>(rows);
    if (rows != 0) scrollToRow(rowsAway(rowAt(top_), rows).begin);
    const std::size_t lastTop = static_cast<std::size_t>(verticalScrollBar()->maximum()) * scale_;
    if (top_ > lastTop) scrollToRow(rowAt(lastTop).begin);
    event->accept();
}

// `positions` holds the byte position of each UTF-16 unit and, last, the row's end. A row from 0
// with "a😀" gives 0, 1, 1, 5.
LargeTextView::RowText LargeTextView::rowText(const Row& shown) const {
    RowText made;
    // Enough for any row, since UTF-8 never takes fewer bytes than UTF-16 takes units.
    made.text.reserve(static_cast<qsizetype>(shown.end - shown.begin));
    made.positions.reserve(shown.end - shown.begin + 1);
    for (std::size_t at = shown.begin; at < shown.end;) {
        // Decoding stops at the row's end, so a row never shows bytes of the next one.
        auto [character, length] = decodeCharacter(text_.substr(at, std::min<std::size_t>(4, shown.end - at)));
        // Control characters show as their pictures, a carriage return as a blank: one unit each,
        // so positions stay where the characters are.
        if (character == '\r') character = ' ';
        else if ((character < 0x20 && character != '\t') || character == 0x7f)
            character = character == 0x7f ? 0x2421 : 0x2400 + character;
        const QChar units[2] = {QChar::highSurrogate(character), QChar::lowSurrogate(character)};
        if (QChar::requiresSurrogates(character)) {
            made.text.append(units, 2);
            // Both halves of the pair point to the start of the character, so a cursor between
            // them does not give a position inside it.
            made.positions.push_back(at);
            made.positions.push_back(at);
        } else {
            made.text.append(QChar(static_cast<char16_t>(character)));
            made.positions.push_back(at);
        }
        at += length;
    }
    // Gives the end of the row an index of its own, and keeps `positions` from being empty for an
    // empty row, which indexOf relies on.
    made.positions.push_back(shown.end);
    return made;
}

// Gives the first unit at or after the position, so the high surrogate of a pair; a position past
// the row gives its end.
int LargeTextView::RowText::indexOf(std::size_t position) const {
    const auto found = std::lower_bound(positions.begin(), positions.end(), position);
    return static_cast<int>(std::min(found, positions.end() - 1) - positions.begin());
}

// Painting, caretX and positionInRow all lay out through here, so what is drawn and what is
// clicked agree.
void LargeTextView::prepare(QTextLayout& layout, const RowText& text) const {
    layout.setText(text.text);
    layout.setFont(codeFont());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    // A tab takes one column: the rows are cut by bytes, so a wider tab would push the row past
    // the edge.
    option.setTabStopDistance(QFontMetricsF(codeFont()).horizontalAdvance(QLatin1Char('0')));
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Wide enough that the row is not constrained by the line's width.
    if (line.isValid()) line.setLineWidth(1e6);
    layout.endLayout();
}

void LargeTextView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), color(Colors::codeBackground));
    painter.setPen(color(Colors::codePlain));
    // Read once for all rows; the pair is in ascending order whichever way the user selected.
    const auto [selectionStart, selectionEnd] = selectionPositions();
    QTextCharFormat selected;
    selected.setBackground(color(Colors::codeSelection));
    const std::size_t caretRow = rowAt(caret_).begin;
    const int height = rowHeight();
    std::optional<Row> shown = rowAt(top_);
    // Goes on to the bottom edge of the viewport, so a row that fits only in part is painted too,
    // though visibleRows does not count it.
    for (int y = 0; y < viewport()->height() && shown; y += height, shown = nextRow(*shown)) {
        const RowText text = rowText(*shown);
        QTextLayout layout;
        prepare(layout, text);
        QList<QTextLayout::FormatRange> selections;
        // The selection is clipped to the row, and the bytes are turned into indexes of the text
        // as shown.
        if (selectionStart < shown->end && selectionEnd > shown->begin) {
            const int from = text.indexOf(std::max(selectionStart, shown->begin));
            const int to = text.indexOf(std::min(selectionEnd, shown->end));
            selections.append({from, to - from, selected});
        }
        layout.draw(&painter, QPointF(padding, y), selections);
        // Rows are told apart by their first byte. The caret shows only while the view has the
        // focus.
        if (shown->begin == caretRow && hasFocus()) {
            const double x = padding + layout.lineAt(0).cursorToX(text.indexOf(caret_));
            painter.fillRect(QRectF(x, y, 1, height), color(Colors::codePlain));
        }
    }
}

void LargeTextView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The first row shown keeps its text in view across the new cuts.
    updateScrollBar();
}

// The anchor is where the selection began and the caret where it ends, so either may come first.
std::pair<std::size_t, std::size_t> LargeTextView::selectionPositions() const {
    return {std::min(anchor_, caret_), std::max(anchor_, caret_)};
}

// Positions past the end are moved to it. The caret end is scrolled into view.
void LargeTextView::setSelection(std::size_t anchor, std::size_t caret) {
    anchor_ = std::min(anchor, text_.size());
    caret_ = std::min(caret, text_.size());
    goalX_ = -1;
    ensureCaretVisible();
    viewport()->update();
    emit selectionChanged();
}

void LargeTextView::selectAll() {
    // The caret goes to the start and is not scrolled to, so the view stays where the user was
    // reading.
    anchor_ = text_.size();
    caret_ = 0;
    goalX_ = -1;
    viewport()->update();
    emit selectionChanged();
    offerPrimarySelection();
}

// A copy, which stays valid whatever happens to the text later.
std::string LargeTextView::selectedText() const {
    const auto [start, end] = selectionPositions();
    return std::string(text_.substr(start, end - start));
}

void LargeTextView::copy() const {
    const auto [start, end] = selectionPositions();
    // An empty selection leaves the clipboard as it was.
    if (start == end) return;
    const std::string_view selected = text_.substr(start, end - start);
    // Converted at once, unlike the primary selection, so later edits have no effect on the
    // clipboard.
    QGuiApplication::clipboard()->setText(QString::fromUtf8(selected.data(), static_cast<qsizetype>(selected.size())));
}

void LargeTextView::offerPrimarySelection() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto [start, end] = selectionPositions();
    if (start == end || !clipboard->supportsSelection()) return;
    // The clipboard takes ownership of the object. Its share of the text's owner makes a following
    // edit copy the text first.
    clipboard->setMimeData(new SelectionMimeData(text_.substr(start, end - start), textOwner()), QClipboard::Selection);
}

void LargeTextView::cut() {
    const auto [start, end] = selectionPositions();
    if (!editable_ || start == end) return;
    // Has to come before replace, which removes the selected bytes.
    copy();
    replace(start, end, {}, true);
}

void LargeTextView::paste() {
    if (!editable_) return;
    insert(QGuiApplication::clipboard()->text().toStdString());
}

void LargeTextView::insert(std::string_view bytes) {
    if (!editable_) return;
    const auto [start, end] = selectionPositions();
    // Empty bytes still delete a selection; with nothing selected there is no change, and no empty
    // undo step is recorded.
    if (start == end && bytes.empty()) return;
    replace(start, end, bytes, true);
}

// The one place where the text changes; requires from <= to <= size. `recordUndo` is false for
// undo and redo, which move the edit between the stacks themselves.
void LargeTextView::replace(std::size_t from, std::size_t to, std::string_view bytes, bool recordUndo) {
    // The bytes may lie in the text itself (a paste of the selection): take them first.
    std::string inserted(bytes);
    // Bytes another holder still reads (a search, the primary selection, the owner's body) are
    // never changed in place.
    if (!edited_ || edited_.use_count() > 1) {
        // The copy is complete before `edited_` is assigned and `owner_` dropped, because `text_`
        // still points into one of them and either step may free it.
        auto own = std::make_shared<std::string>();
        // The spare room lets the next typed bytes go in without moving the whole text.
        own->reserve(text_.size() + 4096);
        own->assign(text_);
        edited_ = std::move(own);
        owner_.reset();
    }
    std::string removed = edited_->substr(from, to - from);
    edited_->replace(from, to - from, inserted);
    // The string may have moved its bytes, so the view has to be taken again before anything reads
    // the text.
    text_ = *edited_;
    if (recordUndo) {
        undoStack_.push_back({from, std::move(removed), inserted});
        // Undone edits hold positions that no longer fit once a new edit is made.
        redoStack_.clear();
    }
    // The index and line bounds must be dropped before updateScrollBar asks for rows.
    textChanged(from);
    anchor_ = caret_ = from + inserted.size();
    goalX_ = -1;
    updateScrollBar();
    ensureCaretVisible();
    viewport()->update();
    // Sent last, when text, caret and scroll bar agree, so a slot may query the view.
    emit textEdited();
    emit selectionChanged();
}

void LargeTextView::undo() {
    if (!editable_ || undoStack_.empty()) return;
    Edit edit = std::move(undoStack_.back());
    undoStack_.pop_back();
    // Takes out what the edit put in and puts back what it removed. For position 5, removed "ab"
    // and inserted "xyz", bytes 5 to 8 become "ab".
    replace(edit.position, edit.position + edit.inserted.size(), edit.removed, false);
    redoStack_.push_back(std::move(edit));
}

void LargeTextView::redo() {
    if (!editable_ || redoStack_.empty()) return;
    Edit edit = std::move(redoStack_.back());
    redoStack_.pop_back();
    // The mirror of undo: in the same example bytes 5 to 7, the "ab", become "xyz" again.
    replace(edit.position, edit.position + edit.removed.size(), edit.inserted, false);
    undoStack_.push_back(std::move(edit));
}

// A range that is empty or reversed after clamping gives 0.
std::size_t LargeTextView::characterCount(std::size_t from, std::size_t to) const {
    to = std::min(to, text_.size());
    if (to <= from) return 0;
    return countBytes(text_.data() + from, to - from, Count::characters);
}

// Both count as QString::fromUtf8 does for well-formed text: one unit per character, two for a
// character outside the basic plane (a four-byte one).
std::size_t LargeTextView::utf16Offset(std::size_t position) const {
    position = std::min(position, text_.size());
    // Counts from the start of the text each time, so the cost grows with the position.
    return countBytes(text_.data(), position, Count::utf16);
}

std::size_t LargeTextView::positionAtUtf16Offset(std::size_t offset) const {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text_.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text_[at]);
        if ((byte & 0xc0) == 0x80) continue;
        // An offset inside a surrogate pair gives the character after it: in "😀a" offset 1 gives
        // byte 4. An offset past the end gives the size.
        if (units >= offset) return at;
        units += byte >= 0xf0 ? 2 : 1;
    }
    return text_.size();
}

// Counts from zero: the number of line feeds before the position. The index is extended only as
// far as the block asked for, so the first call near the end of a text scans it and later calls
// read at most one block.
std::size_t LargeTextView::lineOf(std::size_t position) const {
    position = std::min(position, text_.size());
    const std::size_t block = position / blockSize;
    while (feedsBeforeBlock_.size() <= block) {
        // The index has one entry more than blocks counted, so this is the next block to count. It
        // ends at or before `position`, so the full block lies inside the text.
        const std::size_t counted = feedsBeforeBlock_.size() - 1;
        feedsBeforeBlock_.push_back(feedsBeforeBlock_.back() +
                                    countBytes(text_.data() + counted * blockSize, blockSize, Count::feeds));
    }
    // For position 150000 this is the stored count for two blocks plus the feeds in the 18928
    // bytes after them.
    return feedsBeforeBlock_[block] + countBytes(text_.data() + block * blockSize, position - block * blockSize, Count::feeds);
}

std::pair<std::size_t, std::size_t> LargeTextView::lineAndColumn(std::size_t position) const {
    position = std::min(position, text_.size());
    // Both numbers start at zero; the column is in characters, not in bytes or rows.
    return {lineOf(position), characterCount(lineBounds(position).first, position)};
}

std::size_t LargeTextView::nextPosition(std::size_t position) const {
    if (position >= text_.size()) return text_.size();
    // Moves by at least one byte, even over malformed text.
    return position + decodeCharacter(text_.substr(position, 4)).second;
}

// From 3 in "foo  bar" forward goes over the spaces and the word to 8; from 8 backward gives 5.
// One step count serves both loops, so the limit holds for the whole move.
std::size_t LargeTextView::wordEdge(std::size_t position, bool forward) const {
    // Past the non-word bytes next to the position, then past the word; never further than a row's
    // worth of a thousand rows, so that a key on a text of one long word stays quick.
    const std::size_t limit = columns_ * 1000;
    std::size_t steps = 0;
    if (forward) {
        while (position < text_.size() && !isWordByte(text_[position]) && ++steps < limit) ++position;
        while (position < text_.size() && isWordByte(text_[position]) && ++steps < limit) ++position;
        // A stop at the limit may fall inside a character.
        while (position < text_.size() && isContinuation(text_[position])) ++position;
        return position;
    }
    while (position > 0 && !isWordByte(text_[position - 1]) && ++steps < limit) --position;
    while (position > 0 && isWordByte(text_[position - 1]) && ++steps < limit) --position;
    while (position > 0 && position < text_.size() && isContinuation(text_[position])) --position;
    return position;
}

std::size_t LargeTextView::previousPosition(std::size_t position) const {
    if (position == 0) return 0;
    std::size_t before = position - 1;
    // Goes back over at most three continuation bytes, the most a character can have.
    for (int back = 0; back < 3 && before > 0 && isContinuation(text_[before]); ++back) --before;
    // Bytes that do not form the character they begin count one by one, as decodeCharacter reads them.
    return before + decodeCharacter(text_.substr(before, 4)).second == position ? before : position - 1;
}

std::size_t LargeTextView::positionInRow(const Row& shown, double x) const {
    const RowText text = rowText(shown);
    QTextLayout layout;
    prepare(layout, text);
    // `x` is in viewport coordinates, so the padding comes off first. The cursor goes to the
    // nearer side of a character, and x beyond the text gives an end of the row.
    const int index = layout.lineAt(0).xToCursor(x - padding, QTextLine::CursorBetweenCharacters);
    return text.positions[static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(text.positions.size()) - 1))];
}

double LargeTextView::caretX() const {
    const RowText text = rowText(rowAt(caret_));
    QTextLayout layout;
    prepare(layout, text);
    // In viewport coordinates, as positionInRow expects, so the result can be kept as the goal of
    // vertical moves.
    return padding + layout.lineAt(0).cursorToX(text.indexOf(caret_));
}

std::size_t LargeTextView::positionAt(QPoint point) const {
    // Above the viewport the row before the first one shown answers, or the start of the text when
    // there is none.
    if (point.y() < 0) {
        const auto above = previousRow(rowAt(top_));
        return above ? positionInRow(*above, point.x()) : 0;
    }
    Row shown = rowAt(top_);
    // Rows are counted from `top_` by steps of rowHeight, just as paintEvent places them.
    for (int i = 0; i < point.y() / rowHeight(); ++i) {
        auto next = nextRow(shown);
        if (!next) return text_.size(); // below the last row
        shown = *next;
    }
    return positionInRow(shown, point.x());
}

// Scrolls as little as needed: a caret above becomes the first row, one below the last whole row,
// and one already on the page leaves the view still.
void LargeTextView::ensureCaretVisible() {
    const Row caretRow = rowAt(caret_);
    if (caretRow.begin < top_) return scrollToRow(caretRow.begin);
    // Within a page of rows from the first one shown?
    Row shown = rowAt(top_);
    // Walks at most one page from the top, so the cost does not depend on how far away the caret
    // is.
    for (int i = 1; i < visibleRows(); ++i) {
        if (shown.begin == caretRow.begin) return;
        auto next = nextRow(shown);
        if (!next) return;
        shown = *next;
    }
    if (shown.begin == caretRow.begin) return;
    scrollToRow(rowsAway(caretRow, 1 - visibleRows()).begin);
}

// Moves the anchor along unless the selection is being extended. `goalX_` is left alone, since
// vertical moves must keep it; callers reset it themselves.
void LargeTextView::moveCaret(std::size_t caret, bool extend) {
    caret_ = std::min(caret, text_.size());
    if (!extend) anchor_ = caret_;
    ensureCaretVisible();
    viewport()->update();
    emit selectionChanged();
}

bool LargeTextView::event(QEvent* event) {
    // Tab types a tab while the text is editable, instead of moving the focus.
    if (event->type() == QEvent::KeyPress && editable_) {
        auto* key = static_cast<QKeyEvent*>(event);
        // QWidget::event would use Tab to move the focus before keyPressEvent saw it. Shift+Tab
        // comes as Key_Backtab and still moves the focus.
        if (key->key() == Qt::Key_Tab && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            insert("\t");
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

// Returns true when the key was used up, even if there was nothing to undo or delete, so it is not
// passed on to the parent. The word deletions are tested before plain Backspace and Delete.
bool LargeTextView::handleEditingKey(QKeyEvent* event) {
    if (!editable_) return false;
    const auto [start, end] = selectionPositions();
    if (event == QKeySequence::Undo) return undo(), true;
    if (event == QKeySequence::Redo) return redo(), true;
    if (event == QKeySequence::Cut) return cut(), true;
    if (event == QKeySequence::Paste) return paste(), true;
    if (event == QKeySequence::DeleteStartOfWord || event == QKeySequence::DeleteEndOfWord) {
        // With a selection, each deleting key removes just that, whatever its own reach.
        if (start != end) replace(start, end, {}, true);
        else if (event == QKeySequence::DeleteStartOfWord) replace(wordEdge(caret_, false), caret_, {}, true);
        else replace(caret_, wordEdge(caret_, true), {}, true);
        return true;
    }
    // Shift is let through so that a held Shift does not stop deletion; other modifiers leave the
    // key to whoever wants it.
    if (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
        if (start != end) replace(start, end, {}, true);
        else if (caret_ > 0) replace(previousPosition(caret_), caret_, {}, true);
        return true;
    }
    if (event->key() == Qt::Key_Delete && !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
        if (start != end) replace(start, end, {}, true);
        else if (caret_ < text_.size()) replace(caret_, nextPosition(caret_), {}, true);
        return true;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return insert("\n"), true;
    const QString typed = event->text();
    // Control and Meta combinations are commands, not text. isPrint refuses control characters
    // such as Escape, which also arrive with a text.
    if (!typed.isEmpty() && !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) &&
        std::all_of(typed.begin(), typed.end(), [](QChar c) { return c.isPrint() || c == QLatin1Char('\t'); })) {
        insert(typed.toStdString());
        return true;
    }
    return false;
}

void LargeTextView::keyPressEvent(QKeyEvent* event) {
    // Selecting and copying come before the editing keys and work in a read-only view too.
    if (event == QKeySequence::SelectAll) return selectAll();
    if (event == QKeySequence::Copy) return copy();
    // Pairs each movement with its selecting form, so one switch on `move` serves both.
    struct Move {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
    };
    static const Move moves[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument},
    };
    for (const Move& candidate : moves) {
        const bool extend = event == candidate.select;
        if (!extend && event != candidate.move) continue;
        const Row caretRow = rowAt(caret_);
        const long long page = visibleRows();
        const auto vertical = [&](long long rows) {
            // The first vertical move stores the caret's x and later ones reuse it, so passing a
            // short row does not lose the column.
            if (goalX_ < 0) goalX_ = caretX();
            const Row target = rowsAway(caretRow, rows);
            // rowsAway stops at the edges, so the same row means there is none further: up goes to
            // the start of the text, down to its end.
            if (target.begin == caretRow.begin) return rows < 0 ? std::size_t{0} : text_.size();
            return positionInRow(target, goalX_);
        };
        std::size_t target = caret_;
        bool keepsGoal = false;
        switch (candidate.move) {
        case QKeySequence::MoveToNextChar: target = nextPosition(caret_); break;
        case QKeySequence::MoveToPreviousChar: target = previousPosition(caret_); break;
        case QKeySequence::MoveToNextWord: target = wordEdge(caret_, true); break;
        case QKeySequence::MoveToPreviousWord: target = wordEdge(caret_, false); break;
        case QKeySequence::MoveToNextLine: target = vertical(1), keepsGoal = true; break;
        case QKeySequence::MoveToPreviousLine: target = vertical(-1), keepsGoal = true; break;
        case QKeySequence::MoveToNextPage: target = vertical(page), keepsGoal = true; break;
        case QKeySequence::MoveToPreviousPage: target = vertical(-page), keepsGoal = true; break;
        // Goes by the row shown, not by the whole line, which may span many rows.
        case QKeySequence::MoveToStartOfLine: target = caretRow.begin; break;
        case QKeySequence::MoveToEndOfLine: target = caretRow.end; break;
        case QKeySequence::MoveToStartOfDocument: target = 0; break;
        case QKeySequence::MoveToEndOfDocument: target = text_.size(); break;
        default: break;
        }
        // A horizontal move ends the run of vertical ones, so the next of those starts from the
        // new x.
        if (!keepsGoal) goalX_ = -1;
        moveCaret(target, extend);
        // A plain move leaves the primary selection as last offered.
        if (extend) offerPrimarySelection();
        return;
    }
    if (handleEditingKey(event)) return;
    QAbstractScrollArea::keyPressEvent(event);
}

void LargeTextView::inputMethodEvent(QInputMethodEvent* event) {
    // Only committed text goes in; text still being composed is not shown.
    if (editable_ && !event->commitString().isEmpty()) insert(event->commitString().toStdString());
    event->accept();
}

QVariant LargeTextView::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled: return editable_;
    case Qt::ImCursorRectangle: {
        // The caret's row among those shown, for the input method's window to follow it.
        const std::size_t caretRow = rowAt(caret_).begin;
        Row shown = rowAt(top_);
        int y = 0;
        // Stops at the caret's row, or at the last whole row when the caret is not on the page.
        for (int i = 1; i < visibleRows() && shown.begin != caretRow; ++i, y += rowHeight()) {
            auto next = nextRow(shown);
            if (!next) break;
            shown = *next;
        }
        return QRect(static_cast<int>(caretX()), y, 1, rowHeight());
    }
    default: return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void LargeTextView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() == Qt::MiddleButton && editable_) {
        // As everywhere on X: the primary selection goes where the middle button pressed.
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard->supportsSelection()) return;
        const std::string bytes = clipboard->text(QClipboard::Selection).toStdString();
        // Dropping the selection first makes insert add the bytes at the pointer rather than
        // replace what was selected.
        moveCaret(positionAt(event->position().toPoint()), false);
        insert(bytes);
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    goalX_ = -1;
    dragging_ = true;
    // With Shift the anchor stays, so the click extends the selection from there.
    moveCaret(positionAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
}

void LargeTextView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QPoint point = event->position().toPoint();
    // Dragging past an edge scrolls a row at a time.
    if (point.y() < 0) {
        if (auto above = previousRow(rowAt(top_))) scrollToRow(above->begin);
    } else if (point.y() >= viewport()->height()) {
        // The view scrolls down only while a row follows the last whole one, so it does not run
        // past the end.
        const Row last = rowsAway(rowAt(top_), visibleRows() - 1);
        if (nextRow(last)) scrollToRow(rowsAway(rowAt(top_), 1).begin);
    }
    // Keeps the point inside the viewport, so the selection grows to the row just scrolled in and
    // no further.
    moveCaret(positionAt(QPoint(point.x(), std::clamp(point.y(), 0, viewport()->height() - 1))), true);
}

void LargeTextView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragging_) {
        dragging_ = false;
        // Offered once the drag is over, not on each move. `dragging_` keeps releases without a
        // press here from offering anything.
        offerPrimarySelection();
    }
}

void LargeTextView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const std::size_t at = positionAt(event->position().toPoint());
    // Grows from the click in both directions. Away from any word both loops stop at once and the
    // selection is empty.
    std::size_t start = at;
    std::size_t end = at;
    while (start > 0 && isWordByte(text_[start - 1])) --start;
    while (end < text_.size() && isWordByte(text_[end])) ++end;
    anchor_ = start;
    moveCaret(end, true);
    // Qt sends a double click in place of the second press, so `dragging_` is not set and the
    // release would not offer the word.
    offerPrimarySelection();
}

void LargeTextView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    const auto [start, end] = selectionPositions();
    // A read-only view gets just Copy and Select All. The entries are enabled by the state at the
    // time the menu opens.
    if (editable_) {
        menu.addAction(QStringLiteral("Undo"), this, [this] { undo(); })->setEnabled(!undoStack_.empty());
        menu.addAction(QStringLiteral("Redo"), this, [this] { redo(); })->setEnabled(!redoStack_.empty());
        menu.addSeparator();
        menu.addAction(QStringLiteral("Cut"), this, [this] { cut(); })->setEnabled(start != end);
    }
    QAction* copyAction = menu.addAction(QStringLiteral("Copy"), this, [this] { copy(); });
    copyAction->setEnabled(start != end);
    if (editable_) menu.addAction(QStringLiteral("Paste"), this, [this] { paste(); });
    menu.addAction(QStringLiteral("Select All"), this, [this] { selectAll(); });
    menu.exec(event->globalPos());
}

void LargeTextView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // The caret is drawn only with the focus, so it has to appear now.
    viewport()->update();
}

void LargeTextView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    // Repaints without the caret.
    viewport()->update();
}

} // namespace Quorvel
