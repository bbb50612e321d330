// The per-symbol data-file readers, one replay stream per configured symbol id: what both layouts
// share (QNSymbolDFStreamReader.h: the walk over the days of the window, the cleaning of the
// records and the reports), the quote filter with its continuous-contract copies
// (QNSymbolQuoteFilter.h), and one reader per file layout, gzip day files
// (QNSymbolDFStreamGzReader.h) and monthly tar archives of zstd days (QNSymbolDFStreamTarReader.h).
// Include this header for all of them.
#pragma once

#include "backtest/QNSymbolDFStreamGzReader.h"
#include "backtest/QNSymbolDFStreamReader.h"
#include "backtest/QNSymbolDFStreamTarReader.h"
#include "backtest/QNSymbolQuoteFilter.h"
