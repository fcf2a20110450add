// Descriptor tables of the JSON records, built from their field lists.
#include "vcd_client/records/descriptor.h"
#include "vcd_client/records/vcd_json_records.h"

namespace quillmark::vcd_json {

QM_DESCRIBE(QM_VCDJ_, Link)
QM_DESCRIBE(QM_VCDJ_, Entity)
QM_DESCRIBE(QM_VCDJ_, Session)

}  // namespace quillmark::vcd_json
