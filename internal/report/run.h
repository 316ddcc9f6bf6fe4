#ifndef FITSWEEP_INTERNAL_REPORT_RUN_H_
#define FITSWEEP_INTERNAL_REPORT_RUN_H_

#include <cstdio>

#include "infrastructure/config.h"
#include "internal/report/flags.h"
#include "internal/report/labels.h"

namespace report {

// `fitsweep --report`: reads the latest assessment of each posting from the
// database that `config` names and writes the report in `options.format` to
// `out`; the text format fits the terminal when `out` is one. It only
// reads. On a failure it writes one line, "fitsweep: <what failed>", to
// `err`. Returns the exit status: 0, or 1 when the database can't be
// reached or the table is missing or can't be read.
int Run(const infrastructure::Config& config, const Options& options, std::FILE* out,
        std::FILE* err);

// `fitsweep --evaluate`: reads the latest verdict of each model on each
// posting and writes, in `options.format`, each model measured against
// `labels`, or with `options.agreement` each pair of models against each
// other. Labelled postings that no verdict covers are named in one line on
// `err`. Only reads; fails and returns as Run does.
int RunEvaluation(const infrastructure::Config& config, const EvaluateOptions& options,
                  const Labels& labels, std::FILE* out, std::FILE* err);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_RUN_H_
