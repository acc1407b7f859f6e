// "Did you mean": the known word nearest to a mistyped one.
#ifndef HUEVANE_CONTROLS_SUGGESTIONS_H
#define HUEVANE_CONTROLS_SUGGESTIONS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace huevane::controls {

// The edit distance of two words: insertions, deletions, substitutions and
// swaps of two neighbouring characters each count 1.
std::size_t EditDistance(std::string_view a, std::string_view b);

// The known word nearest to `word`, when it is close: at most 2 edits, and
// at most a third of the known word's length (1 edit for words of up to 5
// characters). Of two at the same distance, the first. nullopt when none
// is close, or when `word` is itself known.
std::optional<std::string> NearestWord(std::string_view word, const std::vector<std::string>& known);

}  // namespace huevane::controls

#endif  // HUEVANE_CONTROLS_SUGGESTIONS_H
