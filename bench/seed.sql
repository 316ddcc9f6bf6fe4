-- The pipeline's two tables filled with :jobs pending postings, as the
-- scrapers would have stored them: realistic titles, companies, links and
-- locations, a description of about 3 KB (paragraphs, bullet lists, some
-- non-ASCII text and characters that JSON and HTML escape) and criteria.
--
--   psql -v jobs=20000 -f schema/pipeline.sql -f bench/seed.sql
--
-- The tables are those of schema/pipeline.sql, which the tests use too; an
-- index on job_descriptions.job_id comes after the rows. A real pipeline
-- database has that index: without it every description lookup is a scan
-- of the whole table.
\set ON_ERROR_STOP on

-- Pools of parts the rows are put together from; each row picks by its id,
-- so neighbouring rows differ.
CREATE TEMP TABLE pools AS SELECT
  ARRAY['Senior C++ Backend Engineer', 'Platform Engineer (Kubernetes)',
        'Frontend Developer – React & TypeScript', 'Data Engineer, Streaming',
        'Site Reliability Engineer', 'Staff Software Engineer, Payments',
        'Embedded Linux Developer', 'Full-Stack Engineer (Node.js/Go)',
        'Machine Learning Engineer – Ranking', 'DevOps Engineer (AWS, Terraform)',
        'Backend Developer, Search Infrastructure', 'Software Engineer II – Mobile (iOS)'] AS titles,
  ARRAY['Northwind Trading', 'Cloudberry', 'Pixel & Co', 'Sakura Logistics',
        'Bauwerk GmbH', 'Helios Energy Systems', 'Kōbe Robotics', 'Atlas Freight',
        'Lumen Health', 'Crédit Nordique', 'Quantum Ledger Labs', 'Tessellate Games',
        'Mercado Verde', 'Fjord Analytics', 'Rakuda Mobility', 'BluePeak Software'] AS companies,
  ARRAY['Remote (EU)', 'Tokyo, Japan (relocation offered)', 'Dubai, United Arab Emirates',
        'München, Bayern, Germany', 'Berlin, Germany (Hybrid)', 'Amsterdam, North Holland, Netherlands',
        'Remote (Japan)', 'Osaka, Japan', 'London, England, United Kingdom (Hybrid)',
        'Lisbon, Portugal', 'Singapore (On-site)', 'Remote – Worldwide'] AS locations,
  ARRAY['linkedin.com/company', 'indeed.com/cmp', 'bayt.com/en/company',
        'tokyodev.com/companies', 'japan-dev.com/companies'] AS boards,
  ARRAY['We are looking for an engineer to own services that handle millions of requests a day.',
        'You will design PostgreSQL schemas, tune queries and keep latency under 5 ms at p99.',
        'Our stack: C++20, Go, Python, PostgreSQL, Redis, RabbitMQ & Kafka, all on Linux.',
        'You''ll work closely with product managers, designers and other engineers in a cross-functional team.',
        'The role is fully remote within the EU; we meet twice a year in Lisbon or Berlin.',
        'Relocation to Tokyo and visa sponsorship are provided; English is the working language.',
        'Experience with Docker and Kubernetes (EKS or GKE) and infrastructure as code (Terraform) is expected.',
        'You write tests first, review code with care and leave the codebase better than you found it.',
        'Knowledge of observability tooling – Prometheus, Grafana, OpenTelemetry – is a strong plus.',
        'We value clear written communication: most decisions start as a short design document.',
        'Our customers are logistics companies in Japan, Germany and the Gulf region.',
        'You will mentor two junior developers and take part in an on-call rotation (one week in six).',
        'Requirements: 5+ years of professional experience with a systems language (C++, Rust or Go).',
        'Nice to have: experience with message brokers, event sourcing or "exactly-once" pipelines.',
        'Fluent German (C1) is required for daily contact with customers in the DACH region.',
        'Japanese (JLPT N2 or better) is welcome but not required; the team speaks English.',
        'We offer a salary of €75,000–€95,000, 30 days of paid leave and a learning budget of €2,000.',
        'Benefits include health insurance, a home-office allowance and flexible working hours.',
        'Our interview process has three steps: a call, a take-home task (<4 h) and a final interview.',
        'You will build the React/TypeScript front end of our analytics dashboard with Next.js and Tailwind.',
        'Accessibility (WCAG 2.1 AA), performance budgets and <script>-free server rendering matter to us.',
        'The data platform runs Airflow, dbt and BigQuery; you will model data for analytics and ML.',
        'We are an equal-opportunity employer and welcome applicants of every background.',
        'Please send your CV in English; cover letters are optional.',
        'Responsibilities:\n- Design, build and run backend services\n- Own features end to end\n- Improve CI/CD pipelines',
        'What we offer:\n- Competitive salary & equity\n- Remote-first culture\n- Modern hardware of your choice',
        'Tech you''ll touch daily: gRPC, protobuf, CMake, GitHub Actions, Sentry, PagerDuty.',
        'Our office is a 5-minute walk from the station; lunch is on us on Tuesdays and Thursdays.',
        'Security clearance is not required. Part-time (80 %) is possible after the probation period.',
        'Candidates must be eligible to work in the country of employment or qualify for sponsorship.',
        'Ideal candidates have shipped products to production and debugged them at 3 a.m. at least once.',
        'The team of 8 engineers reports to the CTO and works in two-week sprints with a Kanban board.',
        'You will profile hot paths with perf and flame graphs and turn the findings into measurable wins.',
        'Our services handle personal data, so privacy by design and GDPR compliance are part of every review.',
        'We run blameless post-mortems and publish an internal write-up after every incident that paged someone.',
        'Salary bands are public inside the company, and promotions follow a written career ladder.',
        'The position is based in our Osaka office; a relocation package and Japanese lessons are included.',
        'Bonus points for open-source contributions, conference talks or a technical blog we can read.',
        'You will help us migrate a monolith (PHP 7, MySQL) to services in Go behind an API gateway.',
        'Expect about 20 % of your time to go to tooling, documentation and paying down technical debt.'] AS sentences,
  ARRAY['Entry level', 'Associate', 'Mid-Senior level', 'Senior', 'Director'] AS seniorities,
  ARRAY['Full-time', 'Contract', 'Part-time', 'Temporary'] AS employment,
  ARRAY['Engineering', 'Information Technology', 'Engineering and Information Technology',
        'Research, Analyst, and Information Technology'] AS functions,
  ARRAY['Software Development', 'Financial Services', 'Transportation, Logistics and Storage',
        'IT Services and IT Consulting', 'Hospitals and Health Care', 'Computer Games'] AS industries;

INSERT INTO jobs (id, title, company, company_link, location, job_link, job_timestamp, provider,
                  status)
SELECT
  i::bigint AS id,
  p.titles[1 + i % cardinality(p.titles)] AS title,
  p.companies[1 + (i / 3) % cardinality(p.companies)] AS company,
  'https://www.' || p.boards[1 + i % 5] || '/' ||
    lower(regexp_replace(p.companies[1 + (i / 3) % cardinality(p.companies)], '[^A-Za-z]+', '-', 'g')) ||
    '-' || (i % 997) AS company_link,
  p.locations[1 + (i / 7) % cardinality(p.locations)] AS location,
  'https://www.linkedin.com/jobs/view/' || (4100000000 + i) ||
    '/?refId=' || md5('r' || i) || '&trackingId=' || md5('t' || i) || '&position=' || (1 + i % 25)
    AS job_link,
  (now() - (i % 720) * interval '1 hour')::timestamptz AS job_timestamp,
  (i % 5)::bigint AS provider,
  0::bigint AS status
FROM generate_series(1, :jobs) AS i, pools AS p;

-- 33 of the 40 sentences, in an order of the row's own, give about 3 KB;
-- every fifth sentence ends a paragraph.
INSERT INTO job_descriptions (id, job_id, description, job_criteria)
SELECT
  i::bigint AS id,
  i::bigint AS job_id,
  (SELECT string_agg(replace(sentence, '\n', E'\n'),
                     CASE WHEN k % 5 = 0 THEN E'\n\n' ELSE ' ' END ORDER BY k)
     FROM (SELECT sentence, row_number() OVER (ORDER BY md5(i || '-' || n)) AS k
             FROM unnest(p.sentences) WITH ORDINALITY AS s (sentence, n)) AS shuffled
    WHERE k <= 33) AS description,
  jsonb_build_object(
    'seniority', p.seniorities[1 + i % 5],
    'employment_type', p.employment[1 + (i / 5) % 4],
    'job_function', p.functions[1 + i % 4],
    'industries', p.industries[1 + (i / 4) % 6]) AS job_criteria
FROM generate_series(1, :jobs) AS i, pools AS p;

CREATE INDEX job_descriptions_job_id ON job_descriptions (job_id);
VACUUM ANALYZE jobs;
VACUUM ANALYZE job_descriptions;
