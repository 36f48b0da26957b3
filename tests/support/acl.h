// Access and default ACLs as the kernel keeps them in the extended attributes
// "system.posix_acl_access" and "system.posix_acl_default": a version, then
// tag, permissions and id per entry, in the kernel's order (by tag, then id).
#pragma once

#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace vurk::test {

struct AclEntry {
  std::uint16_t tag, perm;
  std::uint32_t id;
};
inline constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclMask = 0x10,
                               kAclOther = 0x20;
inline constexpr std::uint32_t kAclNoId = 0xFFFFFFFF;
inline constexpr const char* kAccessAcl = "system.posix_acl_access";
inline constexpr const char* kDefaultAcl = "system.posix_acl_default";

inline std::string Acl(std::initializer_list<AclEntry> entries) {
  std::string bytes(4, '\0');
  bytes[0] = 2;
  for (const AclEntry& e : entries) {
    char raw[8];
    std::memcpy(raw, &e.tag, 2);
    std::memcpy(raw + 2, &e.perm, 2);
    std::memcpy(raw + 4, &e.id, 4);
    bytes.append(raw, sizeof raw);
  }
  return bytes;
}

// user::rw- user:1234:rw- group::--- mask::rw- other::---
inline std::string NamedUserAcl() {
  return Acl({{kAclUserObj, 6, kAclNoId},
              {kAclUser, 6, 1234},
              {kAclGroupObj, 0, kAclNoId},
              {kAclMask, 6, kAclNoId},
              {kAclOther, 0, kAclNoId}});
}

inline bool SetAcl(const std::string& path, const char* name, const std::string& acl) {
  return setxattr(path.c_str(), name, acl.data(), acl.size(), 0) == 0;
}

// The ACL of that name, or "" for none.
inline std::string GetAcl(const std::string& path, const char* name) {
  char buffer[512];
  const ssize_t n = getxattr(path.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace vurk::test
