// Monitor configuration files: loading and the group matchers.
// (placeholder until the loader lands)
#include "errmon_int.h"

cfkeys_t *get_new_cfkeys() { return nullptr; }
cfkeys_t *get_load_cfile(char *) { return nullptr; }
int proc_all_keys_match(char **, char *, em_event_t *, uopts_t *) { return 0; }
int proc_all_regex_keys_match(char **, char *, em_event_t *, uopts_t *) { return 0; }
MatchKind em_match_cfiles(uopts_t *, char *, em_event_t *) { return MatchKind::None; }
