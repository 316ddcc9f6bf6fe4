-- The pipeline database's two tables, as the scrapers store postings in
-- them, and fitsweep's own tables of assessments and announcements: the tests,
-- the demo and the benchmark all create them from here.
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
-- is on: one row per assessment that reached a verdict or failed (a shadow
-- model's, FITSWEEP_SHADOW_MODELS, has shadow true). The index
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
  cached_tokens           bigint,
  shadow                  boolean NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS job_assessments_latest
  ON job_assessments (job_id, assessed_at DESC, id DESC);

-- fitsweep's own outbox, which it creates itself when
-- FITSWEEP_RELIABLE_ANNOUNCE is on: one row per assessed posting, queued in
-- the transaction that writes the posting's status; announced_at stays NULL
-- until the broker confirmed the message. The index serves the rows still
-- waiting, oldest first.
CREATE TABLE IF NOT EXISTS job_announcements (
  id           bigserial PRIMARY KEY,
  job_id       bigint NOT NULL,
  message_id   text NOT NULL UNIQUE DEFAULT gen_random_uuid()::text,
  body         text NOT NULL,
  created_at   timestamptz NOT NULL DEFAULT now(),
  announced_at timestamptz
);
CREATE INDEX IF NOT EXISTS job_announcements_waiting
  ON job_announcements (created_at, id) WHERE announced_at IS NULL;
