// Descriptor tables of the XML records, built from their field lists.
#include "vcd_client/records/descriptor.h"
#include "vcd_client/records/vcd_records.h"

namespace quillmark::vcd {

QM_DESCRIBE(QM_VCD_, Link)
QM_DESCRIBE(QM_VCD_, TaskErr)
QM_DESCRIBE(QM_VCD_, Entity)
QM_DESCRIBE(QM_VCD_, VersionInfo)
QM_DESCRIBE(QM_VCD_, SupportedVersions)
QM_DESCRIBE(QM_VCD_, Location)
QM_DESCRIBE(QM_VCD_, AuthorizedLocations)
QM_DESCRIBE(QM_VCD_, Session)

}  // namespace quillmark::vcd
