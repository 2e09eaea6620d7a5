/*
 * Looks up and records host fingerprints in the map held by Store. Both functions hold
 * known_hosts_mutex for their whole body, and a lookup returns a copy, so nothing points into the
 * map once the lock is released.
 */
#include "store/known_hosts.h"

#include "store/profile_json.h"
#include "store/stored_file.h"

namespace tolvanrik {

// The host is used as spelled: "Box" and "box" on port 22 are two keys.
std::string known_host_key(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

std::optional<std::string> known_host_fingerprint(Store& store, const std::string& host, std::uint16_t port) {
  std::lock_guard lock(store.known_hosts_mutex);
  auto found = store.known_hosts.find(known_host_key(host, port));
  if (found == store.known_hosts.end()) return std::nullopt;
  return found->second;
}

Status trust_host(Store& store, const std::string& host, std::uint16_t port, const std::string& fingerprint) {
  // Held through the write, so that concurrent trusts write whole tables in turn.
  std::lock_guard lock(store.known_hosts_mutex);
  // Replaces an earlier fingerprint of the same key.
  store.known_hosts[known_host_key(host, port)] = fingerprint;
  TRY(auto text, known_hosts_file_text(store.known_hosts));
  return replace_stored_file(store.data_dir / "known_hosts.json", text);
}

}  // namespace tolvanrik
