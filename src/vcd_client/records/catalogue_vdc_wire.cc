// Descriptor tables of the VDC record of the push format.
#include "vcd_client/records/descriptor.h"
#include "vcd_client/records/vdc_wire.h"

namespace quillmark::vcd_wire {

QM_DESCRIBE(QM_WIRE_, StorageProfile)
QM_DESCRIBE(QM_WIRE_, ComputePolicy)
QM_DESCRIBE(QM_WIRE_, VDC)

}  // namespace quillmark::vcd_wire
