-- A handful of postings as the scrapers would have stored them, for the
-- tables of schema/pipeline.sql.
INSERT INTO jobs (title, company, company_link, location, job_link, job_timestamp, provider) VALUES
  ('Senior C++ Backend Engineer', 'Northwind Trading', 'https://www.linkedin.com/company/northwind',
   'Remote (EU)', 'https://www.linkedin.com/jobs/view/4100000001', now() - interval '2 days', 0),
  ('Platform Engineer (Kubernetes)', 'Cloudberry', 'https://www.indeed.com/cmp/cloudberry',
   'Tokyo, Japan (relocation offered)', 'https://www.indeed.com/viewjob?jk=a1b2c3', now() - interval '1 day', 1),
  ('Frontend Developer (React)', 'Pixel & Co', 'https://www.bayt.com/en/company/pixel-co',
   'Dubai, UAE (on site)', 'https://www.bayt.com/en/job/4711', now() - interval '5 hours', 2),
  ('Data Engineer', 'Sakura Logistics', 'https://www.tokyodev.com/companies/sakura',
   'Remote (Japan)', 'https://www.tokyodev.com/jobs/data-engineer', NULL, 3),
  ('Java Developer (German required)', 'Bauwerk GmbH', 'https://www.japan-dev.com/companies/bauwerk',
   'Munich, Germany', 'https://www.japan-dev.com/jobs/bauwerk-java', now() - interval '3 days', 4);

INSERT INTO job_descriptions (job_id, description, job_criteria) VALUES
  (1, 'We are looking for a senior backend engineer to own our order-matching services, written in C++ and Go. '
      'You will design PostgreSQL schemas, run RabbitMQ messaging between services, deploy with Docker and Kubernetes, '
      'and keep latency low on Linux. Fully remote within the EU.',
   '{"seniority": "Mid-Senior level", "employment_type": "Full-time", "job_function": "Engineering", "industries": "Financial Services"}'),
  (2, 'Build and operate our Kubernetes platform on AWS with Terraform. Experience with Docker, Linux, Go, '
      'observability (Prometheus, Grafana) and CI pipelines. Relocation to Tokyo and visa support provided; English is the working language.',
   '{"seniority": "Senior", "employment_type": "Full-time", "visa": "sponsored"}'),
  (3, 'Create pixel-perfect interfaces with React, TypeScript, Next.js and Tailwind. Figma, Storybook, Jest and '
      'accessibility know-how expected. On site in Dubai, Arabic is a plus.',
   '{"employment_type": "Full-time", "seniority": "Associate"}'),
  (4, 'Design data pipelines in Python and SQL on PostgreSQL, Kafka and Airflow; model data for analytics in BigQuery. '
      'Remote within Japan, English speaking team.',
   NULL),
  (5, 'Develop enterprise applications with Java, Spring Boot and Oracle. Fluent German (C1) required for daily '
      'customer contact; on site in Munich five days a week.',
   '{"employment_type": "Full-time", "language": "German C1"}');
