#pragma once
// Follows a reply's markup ahead of the parser, byte by byte, to count the
// attributes of each start tag before libxml2 takes the tag in. It reads the
// bytes as an encoding in which every byte below 0x80 is that ASCII character
// (the reply's encoding is checked for that apart).
//
// Each attribute the parser can take has one '=' outside a quoted value in a
// start tag; comments, CDATA sections, processing instructions and the
// document type (its literals and internal subset) are passed over as the
// parser passes them. Where the markup is broken the parser fails at that
// point and takes in nothing after it, so a count that goes astray there
// bounds nothing the parser reads.
#include <cstddef>
#include <cstdint>

class start_tag_scan {
public:
    explicit start_tag_scan(int attributesMax) : max_(attributesMax) {}

    // False once a start tag in `bytes` has passed the bound.
    bool scan(const char* bytes, size_t n);

private:
    enum class State : uint8_t { Text, Open, Bang, BangDash, Until, Declaration, Subset, Tag, Equals, Quoted };

    void step(char c);
    void until(const char* terminator);
    void quoted(char quote, State after);
    // Where a construct passed over ends: the internal subset, or the text.
    State outside() const { return inSubset_ ? State::Subset : State::Text; }

    const int max_;
    State state_ = State::Text;
    State afterQuote_ = State::Text;
    bool inSubset_ = false;
    char quote_ = 0;
    const char* terminator_ = nullptr;  // what ends the construct passed over
    int matched_ = 0;                   // of it, so far
    int attributes_ = 0;                // in the start tag being read
    bool exceeded_ = false;
};
