#include "sync_core/solve.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/number.hpp"

namespace sync_core::solve {
namespace {

// Pivots and diagonals below this are treated as zero: the normal equations of a
// connected group are never that small, so only a degenerate group reaches it.
constexpr double kSingular = 1e-15;
// Audio edges whose residual exceeds this (s) after solving disagree with the rest.
constexpr double kAgree = 0.05;

std::size_t find_root(const std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) i = parent[i];
  return i;
}

// The member with the greatest duration, the last one on ties.
std::size_t reference_of(const std::vector<std::size_t>& members, std::span<const double> durations) {
  std::size_t best = members.front();
  std::int64_t best_key = base::total_order_key(durations[best]);
  for (std::size_t m : members) {
    const std::int64_t key = base::total_order_key(durations[m]);
    if (key >= best_key) {
      best = m;
      best_key = key;
    }
  }
  return best;
}

// Index of `source` among the group's variables (members without the reference).
std::optional<std::size_t> variable_of(const std::vector<std::size_t>& variables, std::size_t source) {
  for (std::size_t i = 0; i < variables.size(); ++i) {
    if (variables[i] == source) return i;
  }
  return std::nullopt;
}

bool in_group(const std::vector<std::size_t>& members, std::size_t source) {
  for (std::size_t m : members) {
    if (m == source) return true;
  }
  return false;
}

// Weighted least squares over one group with its reference held at its origin.
void solve_group(const std::vector<std::size_t>& members, std::span<const Edge> edges,
                 std::span<const double> origins, std::span<const double> durations,
                 std::vector<double>& positions) {
  const std::size_t ref = reference_of(members, durations);
  const double p_ref = origins[ref];
  std::vector<std::size_t> variables;
  for (std::size_t m : members) {
    if (m != ref) variables.push_back(m);
  }
  const std::size_t k = variables.size();
  std::vector<std::vector<double>> a(k, std::vector<double>(k, 0.0));
  std::vector<double> v(k, 0.0);

  for (const Edge& e : edges) {
    if (e.rejected || !in_group(members, e.a) || !in_group(members, e.b)) continue;
    const double w = e.weight;
    const double o = e.offset;
    const std::optional<std::size_t> va = variable_of(variables, e.a);
    const std::optional<std::size_t> vb = variable_of(variables, e.b);
    if (vb) {
      a[*vb][*vb] += w;
      if (va) {
        a[*vb][*va] -= w;
      } else {
        v[*vb] += w * p_ref;
      }
      v[*vb] += w * o;
    }
    if (va) {
      if (vb) {
        a[*va][*vb] -= w;
      } else {
        v[*va] += w * p_ref;
      }
      a[*va][*va] += w;
      v[*va] -= w * o;
    }
  }

  for (std::size_t j = 0; j < k; ++j) {
    std::size_t p = j;
    double best = std::fabs(a[j][j]);
    for (std::size_t r = j + 1; r < k; ++r) {
      const double mag = std::fabs(a[r][j]);
      if (mag >= best) {
        p = r;
        best = mag;
      }
    }
    std::swap(a[j], a[p]);
    std::swap(v[j], v[p]);
    if (std::fabs(a[j][j]) < kSingular) continue;
    for (std::size_t r = j + 1; r < k; ++r) {
      const double f = a[r][j] / a[j][j];
      if (f == 0.0) continue;
      for (std::size_t c = j; c < k; ++c) a[r][c] -= f * a[j][c];
      v[r] -= f * v[j];
    }
  }

  std::vector<double> x(k, 0.0);
  for (std::size_t i = k; i-- > 0;) {
    if (std::fabs(a[i][i]) < kSingular) {
      x[i] = 0.0;
      continue;
    }
    double sum = 0.0;
    for (std::size_t c = i + 1; c < k; ++c) sum += a[i][c] * x[c];
    x[i] = (v[i] - sum) / a[i][i];
  }

  positions[ref] = p_ref;
  for (std::size_t i = 0; i < k; ++i) positions[variables[i]] = x[i];
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

std::int64_t digits(std::string_view text, std::size_t first, std::size_t count) {
  std::int64_t value = 0;
  for (std::size_t i = first; i < first + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// A run of digits that is no date and time of day (month 13, 74 seconds) is not one.
bool real_moment(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
                 std::int64_t second) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) && hour <= 23 && minute <= 59 &&
         second <= 59;
}

std::int64_t floor_div(std::int64_t n, std::int64_t d) {
  std::int64_t q = n / d;
  if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
  return q;
}

}  // namespace

std::vector<std::vector<std::size_t>> components(std::size_t count, std::span<const Edge> edges) {
  std::vector<std::size_t> parent(count);
  for (std::size_t i = 0; i < count; ++i) parent[i] = i;
  for (const Edge& e : edges) {
    if (e.rejected) continue;
    const std::size_t ra = find_root(parent, e.a);
    parent[e.a] = ra;
    const std::size_t rb = find_root(parent, e.b);
    parent[e.b] = rb;
    parent[ra] = rb;
  }
  std::vector<std::vector<std::size_t>> groups;
  // Root -> index of its list in `groups`.
  std::vector<std::size_t> list_of(count, std::numeric_limits<std::size_t>::max());
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t root = find_root(parent, i);
    if (list_of[root] == std::numeric_limits<std::size_t>::max()) {
      list_of[root] = groups.size();
      groups.emplace_back();
    }
    groups[list_of[root]].push_back(i);
  }
  return groups;
}

Solution solve(std::size_t count, std::vector<Edge>& edges, std::span<const double> origins,
               std::span<const double> durations) {
  Solution out;
  out.positions.assign(origins.begin(), origins.end());
  // Sources without an origin have no place the project gives them.
  out.positions.resize(count, std::numeric_limits<double>::quiet_NaN());
  out.status.assign(count, SourceStatus::Unplaced);

  // Each pass rejects at most one audio edge, so this ends after at most
  // (audio edges + 1) passes.
  for (;;) {
    for (const auto& members : components(count, edges)) {
      if (members.size() >= 2) solve_group(members, edges, origins, durations, out.positions);
    }
    for (Edge& e : edges) e.residual = out.positions[e.b] - out.positions[e.a] - e.offset;

    std::optional<std::size_t> worst;
    double worst_mag = 0.0;
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const Edge& e = edges[i];
      if (e.rejected || e.from_timestamp) continue;
      const double mag = std::fabs(e.residual);
      if (!(mag > kAgree)) continue;
      if (!worst || mag >= worst_mag) {
        worst = i;
        worst_mag = mag;
      }
    }
    if (!worst) break;
    edges[*worst].rejected = true;
  }

  for (const auto& members : components(count, edges)) {
    if (members.size() < 2) continue;
    const std::size_t ref = reference_of(members, durations);
    for (std::size_t m : members) {
      if (m == ref) {
        out.status[m] = SourceStatus::Reference;
        continue;
      }
      bool audio = false;
      for (const Edge& e : edges) {
        if (!e.rejected && !e.from_timestamp && (e.a == m || e.b == m)) {
          audio = true;
          break;
        }
      }
      out.status[m] = audio ? SourceStatus::Audio : SourceStatus::Timestamp;
    }
  }
  return out;
}

std::optional<double> filename_timestamp(std::string_view name) {
  // YYYYMMDD_HHMMSS
  constexpr std::size_t kLen = 15;
  if (name.size() < kLen) return std::nullopt;
  auto digit_at = [&](std::size_t i) { return is_digit(static_cast<unsigned char>(name[i])); };
  for (std::size_t s = 0; s + kLen <= name.size(); ++s) {
    bool match = name[s + 8] == '_';
    for (std::size_t i = 0; match && i < 8; ++i) match = digit_at(s + i);
    for (std::size_t i = 9; match && i < kLen; ++i) match = digit_at(s + i);
    if (!match) continue;
    if (s > 0 && digit_at(s - 1)) continue;
    if (s + kLen < name.size() && digit_at(s + kLen)) continue;

    const std::int64_t year = digits(name, s, 4);
    const std::int64_t month = digits(name, s + 4, 2);
    const std::int64_t day = digits(name, s + 6, 2);
    const std::int64_t hour = digits(name, s + 9, 2);
    const std::int64_t minute = digits(name, s + 11, 2);
    const std::int64_t second = digits(name, s + 13, 2);
    // A counter or a take number in the same form may stand before the date: look on.
    if (!real_moment(year, month, day, hour, minute, second)) continue;

    // Days on the proleptic Gregorian calendar counted from 1 March of the year 0, so
    // the leap day ends the counted year.
    const std::int64_t y = month < 3 ? year - 1 : year;
    const std::int64_t mp = month < 3 ? month + 9 : month - 3;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t e = y - 400 * era;
    const std::int64_t days = 146097 * era + 365 * e + e / 4 - e / 100 + (153 * mp + 2) / 5 + day - 1;
    return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
  }
  return std::nullopt;
}

}  // namespace sync_core::solve
