#include "readers/modules/player_rules.h"

#include "readers/modules/module_formats.h"

PlaybackRules playback_rules(const ModuleLoader* reader, const Module& module) {
  (void)module;
  PlaybackRules rules;
  if (reader == &mod31_loader || reader == &mod15_loader || reader == &med_loader ||
      reader == &okt_loader) {
    rules.family = TrackerFamily::PROTRACKER;
    rules.middle_rate = 8287;
    rules.default_separation = 128;
  } else if (reader == &xm_loader) {
    rules.family = TrackerFamily::FASTTRACKER;
  } else if (reader == &s3m_loader || reader == &stm_loader || reader == &stx_loader) {
    rules.family = TrackerFamily::SCREAMTRACKER;
  } else if (reader == &it_loader) {
    rules.family = TrackerFamily::IMPULSE;
  }
  return rules;
}
