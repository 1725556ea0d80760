/* A PAM module for the tests: answers by user name with the results that
 * the password-file module cannot give. Every other user is left to the
 * next module of the stack. */
#define PAM_SM_AUTH
#include <security/pam_modules.h>
#include <string.h>

static const struct {
  const char* user;
  int result;
} answers[] = {
    {"ghost", PAM_USER_UNKNOWN},
    {"expired", PAM_ACCT_EXPIRED},
    {"stale", PAM_AUTHTOK_EXPIRED},
    {"tired", PAM_MAXTRIES},
    {"broken", PAM_SERVICE_ERR},
};

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)flags;
  (void)argc;
  (void)argv;
  const char* user = NULL;
  if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || user == NULL) return PAM_AUTH_ERR;
  for (unsigned i = 0; i < sizeof answers / sizeof answers[0]; ++i) {
    if (strcmp(user, answers[i].user) == 0) return answers[i].result;
  }
  return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}
