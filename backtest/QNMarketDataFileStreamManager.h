// The per-symbol data-file readers, one replay stream per configured symbol id: the walk over
// the days of the window common to both layouts (QNSymbolDFStreamReader.h), the quote filter with
// its continuous-contract copies (QNSymbolQuoteFilter.h), and one reader per file layout, gzip day
// files (QNSymbolDFStreamGzReader.h) and monthly tar archives of zstd days
// (QNSymbolDFStreamTarReader.h). Include this header for all of them.
#pragma once

#include "backtest/QNSymbolDFStreamGzReader.h"
#include "backtest/QNSymbolDFStreamReader.h"
#include "backtest/QNSymbolDFStreamTarReader.h"
#include "backtest/QNSymbolQuoteFilter.h"
