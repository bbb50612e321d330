/*
 * Compiles the cleaning's members once here for its two sources, DataFileViewer and
 * ZstdDataStreamViewer.
 */
#include "backtest/RecordCleaning.h"

#include "backtest/RecordCleaningImpl.h"
#include "dfview/DataFileViewer.h"
#include "dfview/ZstdDataViewer.h"

namespace qn {
namespace backtest {

template class RecordCleaning<qn::DataFileViewer>;
template class RecordCleaning<qn::ZstdDataStreamViewer>;

}  // namespace backtest
}  // namespace qn
