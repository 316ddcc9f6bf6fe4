-- The pipeline database's two tables, as the scrapers store postings in
-- them, and fitsweep's own table of assessments: the tests, the demo and
-- the benchmark all create them from here.
-- Text columns allow NULL, as the shared database does, so that tests can
-- store rows the command must refuse.
CREATE TABLE jobs (
  id            bigserial PRIMARY KEY,
  title         text,
  company       text,
  company_link  text,
  location      text,
  job_link      text,
  job_timestamp timestamptz,
  provider      bigint NOT NULL DEFAULT 0,
  status        bigint NOT NULL DEFAULT 0
);
CREATE TABLE job_descriptions (
  id           bigserial PRIMARY KEY,
  job_id       bigint NOT NULL,
  description  text,
  job_criteria jsonb
);

-- fitsweep's own table, which it creates itself when FITSWEEP_STORE_VERDICTS
-- is on: one row per assessment that reached a verdict or failed. The index
-- serves the report's "latest assessment of each posting".
CREATE TABLE IF NOT EXISTS job_assessments (
  id                      bigserial PRIMARY KEY,
  job_id                  bigint NOT NULL,
  assessed_at             timestamptz NOT NULL,
  model                   text NOT NULL,
  outcome                 text NOT NULL CHECK (outcome IN ('analyzed', 'error')),
  recommendation          text,
  confidence_score        bigint,
  experience_match        text,
  summary                 text,
  matching_skills         jsonb,
  missing_skills          jsonb,
  improvement_suggestions jsonb,
  prompt_tokens           bigint,
  completion_tokens       bigint,
  cost                    numeric,
  error                   text,
  request_sha256          text,
  reused_from             bigint,
  cached_tokens           bigint
);
CREATE INDEX IF NOT EXISTS job_assessments_latest
  ON job_assessments (job_id, assessed_at DESC, id DESC);
