-- The pipeline database's two tables, as the scrapers store postings in
-- them: the tests, the demo and the benchmark all create them from here.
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
