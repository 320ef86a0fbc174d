#pragma once
// Shots as Qiskit reports them: the distinct rows of a shots x columns bit matrix with their
// counts, and each row as hexadecimal text. Counting tens of thousands of wide shots in Python
// costs more than sampling them.
#include <cstdint>
#include <string>
#include <vector>

namespace Veltrane {

// A row as words: column c is bit c % 64 of word c / 64.
inline uint64_t shot_words(uint64_t columns) { return (columns + 63) / 64; }

// Packs one row of bytes (a byte not 0 is a 1, as np.packbits reads them) into shot_words(columns)
// words.
void pack_shot(const uint8_t* row, uint64_t columns, uint64_t* words);

struct ShotTable {
  uint64_t words = 0;            // words per row
  std::vector<uint64_t> rows;    // the distinct rows, `words` each
  std::vector<uint64_t> counts;  // how often each occurs
};

// The distinct rows of a shots x columns byte matrix and their counts, ordered as the rows
// compare column 0 first (a 0 before a 1), which is the order of the rows' packed bytes.
ShotTable tally_shots(const uint8_t* bits, uint64_t shots, uint64_t columns);

// A packed row as Qiskit's memory text: "0x" and the hexadecimal digits of the row read with
// column columns-1 as the most significant bit, without leading zeros ("0x0" for no bits set).
// The second form writes it into `out`, which holds shot_hex_size(columns) characters, and
// returns its length (many rows then share one buffer).
std::string shot_hex(const uint64_t* words, uint64_t columns);
inline uint64_t shot_hex_size(uint64_t columns) { return 3 + (columns + 3) / 4; }
uint64_t shot_hex(const uint64_t* words, uint64_t columns, char* out);

}  // namespace Veltrane
