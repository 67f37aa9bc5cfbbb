/*
 * Builds, for the user of the process's token, a security descriptor with a protected access list
 * that grants that user alone every right, inherited by the files and folders made inside, and
 * creates a folder with it in one call. private_folder_access fills a caller's
 * PrivateFolderAccess; create_private_folder keeps one on its stack for the length of
 * CreateDirectoryA, since the descriptor points into the access list beside it.
 */
#include "private_folder.h"

namespace platform {
namespace {

// Windows' error for a call that failed, never ERROR_SUCCESS.
DWORD last_error() {
  const DWORD error = GetLastError();
  // A failed call that set no error would otherwise read as success to callers that test the
  // result against ERROR_SUCCESS, which is zero.
  return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

}  // namespace

DWORD private_folder_access(PrivateFolderAccess& access) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_error();
  alignas(TOKEN_USER) unsigned char user_buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD user_size = 0;
  const BOOL found = GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &user_size);
  const DWORD token_error = found ? ERROR_SUCCESS : last_error();
  // The error is taken before CloseHandle, which may change the last error, and the handle is
  // closed on both paths.
  CloseHandle(token);
  if (!found) return token_error;
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
  ACL* acl = reinterpret_cast<ACL*>(access.acl);
  // Protected: the temporary folder's rules (other users' among them, where they may write
  // there) stay out of this one.
  if (!InitializeAcl(acl, sizeof access.acl, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, user) ||
      !InitializeSecurityDescriptor(&access.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&access.descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&access.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return last_error();
  }
  return ERROR_SUCCESS;
}

DWORD create_private_folder(const char* path) {
  PrivateFolderAccess access;
  if (const DWORD error = private_folder_access(access)) return error;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &access.descriptor, FALSE};
  return CreateDirectoryA(path, &attributes) ? ERROR_SUCCESS : last_error();
}

}  // namespace platform
