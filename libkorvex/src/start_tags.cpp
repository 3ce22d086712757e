/*
 * Counts, byte by byte, the '=' signs outside quoted values in each start tag, and latches
 * exceeded_ once one tag has more than max_. scan feeds a buffer to step. The state and the tag's
 * count carry over from one call to the next, so a tag or a skipped construct may be split across
 * buffers. until and quoted enter the states that skip to a terminator or a closing quote, and
 * outside chooses where a skipped construct returns.
 */
#include "start_tags.h"

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool quote(char c) { return c == '"' || c == '\''; }

}  // namespace

bool start_tag_scan::scan(const char* bytes, size_t n) {
    // The loop stops at the byte that passes the bound. exceeded_ is never cleared, so every later
    // call returns false without reading.
    for (size_t i = 0; i < n && !exceeded_; ++i) step(bytes[i]);
    return !exceeded_;
}

void start_tag_scan::until(const char* terminator) {
    state_ = State::Until;
    terminator_ = terminator;
    matched_ = 0;
}

void start_tag_scan::quoted(char c, State after) {
    state_ = State::Quoted;
    quote_ = c;
    afterQuote_ = after;
}

void start_tag_scan::step(char c) {
    switch (state_) {
    case State::Text:
        if (c == '<') state_ = State::Open;
        return;
    // Inside the internal subset, anything after '<' but '!' or '?' is a markup declaration, never
    // a tag.
    case State::Open:
        if (c == '!') state_ = State::Bang;
        else if (c == '?') until("?>");
        else if (inSubset_) state_ = State::Declaration;
        else if (c == '/') state_ = State::Text;  // an end tag holds no attribute
        else {
            state_ = State::Tag;
            attributes_ = 0;
        }
        return;
    case State::Bang:
        if (c == '-') state_ = State::BangDash;
        else if (c == '[' && !inSubset_) until("]]>");
        else state_ = State::Declaration;
        return;
    case State::BangDash:
        if (c == '-') until("-->");
        else state_ = State::Declaration;
        return;
    case State::Until: {
        // Each terminator is a character repeated, then '>': on a mismatch the
        // repeated character keeps what it matched, any other starts again.
        if (c == terminator_[matched_]) ++matched_;
        else if (matched_ == 0 || c != terminator_[matched_ - 1]) matched_ = c == terminator_[0] ? 1 : 0;
        // Example with "-->" and input "--->": two dashes make matched_ 2. The third dash misses
        // '>' but equals terminator_[1], so matched_ stays 2. Then '>' makes it 3, and
        // terminator_[3] is the end.
        if (terminator_[matched_] == '\0') state_ = outside();
        return;
    }
    case State::Declaration:
        if (quote(c)) quoted(c, State::Declaration);
        else if (c == '[' && !inSubset_) {
            inSubset_ = true;
            state_ = State::Subset;
        } else if (c == '>') state_ = outside();
        return;
    case State::Subset:
        if (c == '<') state_ = State::Open;
        else if (c == ']') {
            inSubset_ = false;
            state_ = State::Declaration;
        }
        return;
    case State::Tag:
        if (c == '>') state_ = State::Text;
        else if (c == '=') {
            state_ = State::Equals;
            // With max_ 2, the third '=' in the tag sets exceeded_.
            exceeded_ = ++attributes_ > max_;
        }
        return;
    case State::Equals:
        // A byte other than a quote or blank goes back to Tag and is stepped again there, so a '>'
        // straight after '=' still closes the tag.
        if (quote(c)) quoted(c, State::Tag);
        else if (!space(c)) {
            state_ = State::Tag;
            step(c);
        }
        return;
    case State::Quoted:
        if (c == quote_) state_ = afterQuote_;
        return;
    }
}
