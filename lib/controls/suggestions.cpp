/*
 * Measures how many edits separate two words and uses that to pick a suggestion for a mistyped
 * one.
 */
#include "controls/suggestions.h"

#include <algorithm>

namespace huevane::controls {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: three rows of the distance table.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // The last two characters are swapped, so the cost is one edit on top of the row two back:
      // "form" to "from" is 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    // The two swaps rotate the rows; the oldest becomes scratch space for the next round.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string> NearestWord(std::string_view word, const std::vector<std::string>& known) {
  std::optional<std::string> nearest;
  std::size_t best = 0;
  for (const std::string& candidate : known) {
    const std::size_t distance = EditDistance(word, candidate);
    if (distance == 0) return std::nullopt;
    // A 3-letter word allows 1 edit, a 6-letter word 2, and a 12-letter word still 2.
    const std::size_t allowed = std::min<std::size_t>(2, std::max<std::size_t>(1, candidate.size() / 3));
    if (distance > allowed || (nearest && distance >= best)) continue;
    nearest = candidate;
    best = distance;
  }
  return nearest;
}

}  // namespace huevane::controls
