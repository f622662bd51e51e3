#include "gates/target_policy.h"

#include <algorithm>

#include "desktop/focused_target.h"
#include "util/quote.h"
#include "util/text.h"

namespace korvane {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

template <typename Normalise>
std::vector<std::string> normalizeList(const std::vector<std::string>& in, Normalise norm) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& entry : in) {
    std::string n = norm(entry);
    if (!n.empty() && !stringInSlice(n, out)) out.push_back(std::move(n));
  }
  return out;
}

std::string normalizeTitle(std::string_view title) { return toLowerText(trimSpace(title)); }

}  // namespace

std::string normalizeProcName(std::string_view name) {
  std::string s = toLowerText(trimSpace(name));
  if (s.empty()) return s;
  // Configured names may be full paths from either kind of system.
  if (const auto cut = s.find_last_of("/\\"); cut != std::string::npos) s.erase(0, cut + 1);
  std::string_view v = trimSpace(s);
  if (endsWith(v, ".app")) v.remove_suffix(4);
  if (endsWith(v, ".exe")) v.remove_suffix(4);
  return std::string(v);
}

std::vector<std::string> normalizeProcList(const std::vector<std::string>& names) {
  return normalizeList(names, [](const std::string& e) { return normalizeProcName(e); });
}

std::vector<std::string> normalizeTitleList(const std::vector<std::string>& titles) {
  return normalizeList(titles, [](const std::string& e) { return normalizeTitle(e); });
}

bool titleMatchesAny(std::string_view title, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return !entry.empty() && title.find(entry) != std::string_view::npos;
  });
}

bool stringInSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Result<std::optional<JudgedWindow>> enforceTargetPolicy(const TargetPolicySettings& settings,
                                                        TypingBackend backend,
                                                        FocusedTarget* seen) {
  if (!settings.enabled) return std::nullopt;

  auto target = getFocusedTarget(backend);
  if (!target) return fail(target.error());
  if (seen != nullptr) *seen = *target;

  const std::string proc = normalizeProcName(target->procName);
  const std::string appId = normalizeProcName(target->appId);
  // Either name of the application counts, as a user may list either.
  const auto namedIn = [&](const std::vector<std::string>& list) {
    return (!proc.empty() && stringInSlice(proc, list)) ||
           (!appId.empty() && stringInSlice(appId, list));
  };
  const std::string title = normalizeTitle(target->title);
  const auto allowedProcs = normalizeProcList(settings.allowedProcessNames);
  const auto allowedTitles = normalizeTitleList(settings.allowedWindowTitles);
  const auto deniedProcs = normalizeProcList(settings.deniedProcessNames);
  const auto deniedTitles = normalizeTitleList(settings.deniedWindowTitles);

  // The messages show the names as reported, so the user can copy them into the lists.
  const std::string names = fmt::format(
      "proc={}{} title={}", quote(target->procName),
      target->appId.empty() ? "" : " app_id=" + quote(target->appId), quote(target->title));
  const auto denied = [&] { return fail(errorf("focused target denied ({})", names)); };
  const auto notAllowed = [&] { return fail(errorf("focused target not allowed ({})", names)); };

  const std::optional<JudgedWindow> judged = target->window;

  if (namedIn(deniedProcs)) return denied();
  if (!title.empty() && titleMatchesAny(title, deniedTitles)) return denied();

  if (!allowedProcs.empty() || !allowedTitles.empty()) {
    if (namedIn(allowedProcs)) return judged;
    if (!title.empty() && titleMatchesAny(title, allowedTitles)) return judged;
    return notAllowed();
  }

  if (!settings.useBuiltInAllowlist) return judged;
  const std::vector<std::string> builtIn =
      normalizeProcList(std::vector<std::string>(builtInAllowlist.begin(), builtInAllowlist.end()));
  if (namedIn(builtIn)) return judged;
  return notAllowed();
}

}  // namespace korvane
