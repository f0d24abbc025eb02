// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/volumebackup/volumebackup.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::volumebackup::Backup);
NORVAK_JSON_INSTANTIATE(norvak::backend::volumebackup::Recurrence);
NORVAK_JSON_INSTANTIATE(norvak::backend::volumebackup::BackupSchedule);
NORVAK_JSON_INSTANTIATE(norvak::backend::volumebackup::Cloud);
NORVAK_JSON_INSTANTIATE(norvak::backend::volumebackup::Registry);
