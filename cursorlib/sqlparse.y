/* Grammar of the statements the cursor library analyses: SELECT (with
 * ODBC escapes, old-style outer joins, TOP and UNION), searched and
 * positioned UPDATE and DELETE; any other statement is one token.
 *
 * Every interior node carries a template whose placeholders \xFF\x01\xNN
 * stand for its children; pt_Expand rebuilds each node's text from them.
 * Absent optional parts are empty leaves, so a node always has exactly the
 * children its template names.
 *
 * The generated parser runs under scrs_mtx together with the scanner: its
 * stacks, the root and the error texts are process-wide. */

%code top {
#include <stddef.h>
#include <stdint.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include "cursorlib/parsetree.h"
#include "cursorlib/sqlscan.h"
SCSQL_NAMESPACE_BEGIN
}

%code requires {
struct symbl;
struct pt_node;
}

%define api.prefix {scsql_}

%union {
    symbl *sym;
    pt_node *node;
}

%{
/* Stacks start at 200 entries and double up to 10000; the value is a
 * pointer, so bison may relocate them even when compiled as C++. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

/* The system's own texts in place of bison's. */
static const char *scsql_msgtext(const char *m)
{
    if (std::strcmp(m, "syntax error") == 0)
        return "parse error";
    if (std::strcmp(m, "memory exhausted") == 0)
        return "parser stack overflow";
    return m;
}
#define YY_(Msgid) scsql_msgtext(Msgid)

#define P1 "\xFF\x01\x01"
#define P2 "\xFF\x01\x02"
#define P3 "\xFF\x01\x03"
#define P4 "\xFF\x01\x04"
#define P5 "\xFF\x01\x05"
#define P6 "\xFF\x01\x06"

#define LEAF(k, t) pt_leaf((k), (t))

/* COUNT(*) comes back as "COUNT (*)". Another aggregate of "*" keeps its
 * name: rewriting SUM(*) as a count would turn the data source's refusal
 * into a result. */
static pt_node *pt_star_aggregate(pt_node *name)
{
    pt_node *leaf = strcasecmp(name->text, "COUNT") == 0 ? pt_leaf(71, "COUNT (*)")
                                                          : pt_leaf(71, (std::string(name->text) + " (*)").c_str());
    pt_treeDestroy(name);
    return leaf;
}
#define SYMTEXT(s) ((s)->text)
%}

%token <sym> IDENTIFIER 257 STRING_LITERAL 258 INTEGER_LITERAL 259
%token <sym> DECIMAL_LITERAL 260 APPROX_LITERAL 261 COMPARISON 262
%token <sym> AGGREGATE 263 ESCAPE_CLAUSE 264
%token <sym> DATE_LITERAL 266 TIME_LITERAL 267 TIMESTAMP_LITERAL 268
%token <sym> OUTER_JOIN_OPERATOR 269
%token OR 270 AND 271 NOT 272
%token ALL 274 ANY 275 AS 276 ASC 277 AUTHORIZATION 278 BETWEEN 279 BY 280
%token CHAR 281 CHECK 282 CLOSE 283 COMMIT 284 CONTINUE 285 CREATE 286
%token CURRENT 287 CURSOR 288 DECIMAL 289 DECLARE 290 DEFAULT 291 DELETE 292
%token DESC 293 DISTINCT 294 DOUBLE 295 EXISTS 296 FETCH 297 FN 298
%token FLOAT 299 FOR 300 FOREIGN 301 FOUND 302 FROM 303 FULL 304 GOTO 305
%token GRANT 306 GROUP 307 HAVING 308 IN 309 INDICATOR 310 INNER 311
%token INSERT 312 INT 313 INTO 314 IS 315 JOIN 316 LANGUAGE 317 LEFT 318
%token LIKE 319 NULL_ 320 "NULL" NUMERIC 321 OF 322 OJ 323 ON 324 OPEN 325
%token OPTION 326 OUTER 327 ORDER 328 OTHER_STATEMENT 329
%token PARAMETER_MARKER 330 PRECISION 331 PRIMARY 332 PRIVILEGES 333
%token PROCEDURE 334 PUBLIC 335 REAL 336 REFERENCES 337 RIGHT 338
%token ROLLBACK 339 SCHEMA 340 SELECT 341 SET 342 SMALLINT 343 SOME 344
%token SQLCODE 345 TABLE 347 TO 348 UNION 349 UNIQUE 350 UPDATE 351
%token USER 352 VALUES 353 VIEW 354 WHENEVER 355 WHERE 356 WITH 357
%token WORK 358 TOP 359 PERCENT 360 TIES 361 VENDOR_OPEN 362
%token VENDOR_CLOSE 363 ESCAPE_OPEN 364 ESCAPE_CLOSE 365
%token BRACE_STATEMENT 366

%left OR
%left AND
%precedence NOT

%type <node> dml_statement other_statement brace_statement
%type <node> positioned_delete searched_delete select_statement query_spec
%type <node> set_quantifier percent_opt with_ties_opt select_head
%type <node> positioned_update assignment_list assignment searched_update
%type <node> where_opt select_list table_exp table_ref_list table_ref table
%type <node> joined_table join join_type inner join_side outer_opt
%type <node> where_clause group_by_opt column_ref_list having_opt
%type <node> order_by_opt union_opt union_clause order_by ordering_list
%type <node> ordering_item asc_desc search_condition predicate
%type <node> outer_join_predicate comparison_predicate between_predicate
%type <node> like_predicate escape_opt escape null_test in_predicate
%type <node> value_list quantified_predicate any_all exists_predicate
%type <node> subquery scalar_exp term factor primary as_opt select_item
%type <node> value number like_pattern aggregate_call literal table_name column_ref
%type <node> table_ident column_ident alias cursor_name parameter
%type <node> correlation_name integer comparison_op outer_join_op
%type <node> aggregate_name datetime_escape date_escape time_escape
%type <node> timestamp_escape date_value time_value timestamp_value
%type <node> oj_escape function_escape function_call function_name
%type <node> argument_list escape_open escape_close vendor_open vendor_close
%type <sym> assign_op

/* A failed parse leaves no tree: whatever is still on the stack goes. */
%destructor { pt_treeDestroy($$); } <node>

/* The precedence of OR, AND and NOT settles every choice between the
 * empty search condition and a following operator; nothing else is left
 * for bison's default resolution. A change of the accepted language that
 * brings a conflict stops the build here (and any reduce/reduce conflict
 * does regardless). */
%expect 0

%%

sql
    : dml_statement     { pt_root = $1; end_sql(); }
    | other_statement   { pt_root = $1; }
    | brace_statement   { pt_root = $1; }
    ;

dml_statement
    : select_statement
    | positioned_delete
    | searched_delete
    | positioned_update
    | searched_update
    ;

other_statement
    : OTHER_STATEMENT   { $$ = LEAF(0, ""); }
    ;

brace_statement
    : BRACE_STATEMENT   { $$ = LEAF(59, ""); }
    ;

positioned_delete
    : DELETE FROM table_name WHERE CURRENT OF cursor_name
        { $$ = pt_node(18, "DELETE FROM " P1 " WHERE CURRENT OF " P2, 2, $3, $7); }
    ;

searched_delete
    : DELETE FROM table_name where_opt
        { $$ = pt_node(19, "DELETE FROM " P1 " " P2, 2, $3, $4); }
    ;

select_statement
    : query_spec order_by_opt
        { $$ = pt_node(69, P1 " " P2, 2, $1, $2); }
    ;

query_spec
    : SELECT select_head select_list table_exp
        { $$ = pt_node(67, "SELECT " P1 " " P2 " " P3, 3, $2, $3, $4); }
    ;

set_quantifier
    : %empty            { $$ = LEAF(41, ""); }
    | ALL               { $$ = LEAF(41, "ALL"); }
    | DISTINCT          { $$ = LEAF(41, "DISTINCT"); }
    ;

percent_opt
    : %empty            { $$ = LEAF(51, ""); }
    | PERCENT           { $$ = LEAF(51, "PERCENT"); }
    ;

with_ties_opt
    : %empty            { $$ = LEAF(51, ""); }
    | WITH TIES         { $$ = LEAF(51, "WITH TIES"); }
    ;

select_head
    : set_quantifier
        { $$ = pt_unary(51, P1, $1); }
    | set_quantifier TOP integer percent_opt with_ties_opt
        { $$ = pt_node(51, P1 " TOP " P2 " " P3 " " P4, 4, $1, $3, $4, $5); }
    | set_quantifier TOP integer ',' integer percent_opt with_ties_opt
        { $$ = pt_node(51, P1 " TOP " P2 "," P3 " " P4 " " P5, 5, $1, $3, $5, $6, $7); }
    | set_quantifier TOP '(' scalar_exp ')' percent_opt with_ties_opt
        { $$ = pt_node(51, P1 " TOP (" P2 ") " P3 " " P4, 4, $1, $4, $6, $7); }
    | set_quantifier TOP '(' scalar_exp ',' scalar_exp ')' percent_opt with_ties_opt
        { $$ = pt_node(51, P1 " TOP (" P2 ", " P3 ") " P4 " " P5, 5, $1, $4, $6, $8, $9); }
    ;

positioned_update
    : UPDATE table_name SET assignment_list WHERE CURRENT OF cursor_name
        { $$ = pt_node(88, "UPDATE " P1 " SET " P2 " WHERE CURRENT OF " P3, 3, $2, $4, $8); }
    ;

assignment_list
    : assignment                        { $$ = pt_unary(5, P1, $1); }
    | assignment_list ',' assignment    { $$ = pt_node(5, P1 ", " P2, 2, $1, $3); }
    ;

assignment
    : column_ident assign_op scalar_exp
        { $$ = pt_node(4, P1 " = " P2, 2, $1, $3); }
    | column_ident assign_op "NULL"
        { $$ = pt_unary(4, P1 " = NULL", $1); }
    ;

/* The assignment is rebuilt with "=": any other operator (SET a <> 1)
 * would turn a statement the data source refuses into an update. */
assign_op
    : COMPARISON
        {
            if (std::strcmp(SYMTEXT($1), "=") != 0) {
                scsql_error("parse error");
                YYABORT;
            }
            $$ = $1;
        }
    ;

searched_update
    : UPDATE table_name SET assignment_list where_opt
        { $$ = pt_node(89, "UPDATE " P1 " SET " P2 " " P3, 3, $2, $4, $5); }
    ;

where_opt
    : %empty            { $$ = LEAF(52, ""); }
    | where_clause      { $$ = pt_unary(52, P1, $1); }
    ;

select_list
    : select_item                       { $$ = pt_unary(68, P1, $1); }
    | select_list ',' select_item       { $$ = pt_node(68, P1 ", " P2, 2, $1, $3); }
    | '*'                               { $$ = LEAF(68, "*"); }
    ;

table_exp
    : FROM table_ref_list where_opt group_by_opt having_opt union_opt
        { $$ = pt_node(78, "FROM " P1 " " P2 " " P3 " " P4 " " P5, 5, $2, $3, $4, $5, $6); }
    ;

table_ref_list
    : table_ref                         { $$ = pt_unary(82, P1, $1); }
    | table_ref_list ',' table_ref      { $$ = pt_node(82, P1 ", " P2, 2, $1, $3); }
    ;

table_ref
    : table             { $$ = pt_unary(81, P1, $1); }
    | oj_escape         { $$ = pt_unary(81, P1, $1); }
    | joined_table      { $$ = pt_unary(81, P1, $1); }
    ;

table
    : table_name                        { $$ = pt_unary(44, P1, $1); }
    | table_name correlation_name       { $$ = pt_node(44, P1 " " P2, 2, $1, $2); }
    | table_name AS correlation_name    { $$ = pt_node(44, P1 " AS " P2, 2, $1, $3); }
    ;

joined_table
    : join                      { $$ = pt_unary(28, P1, $1); }
    | '(' joined_table ')'      { $$ = pt_unary(28, "( " P1 " )", $2); }
    ;

join
    : table_ref join_type JOIN table_ref ON search_condition
        { $$ = pt_node(60, P1 " " P2 " JOIN " P3 " ON " P4, 4, $1, $2, $4, $6); }
    | table_ref JOIN table_ref ON search_condition
        { $$ = pt_node(60, P1 " JOIN " P2 " ON " P3, 3, $1, $3, $5); }
    ;

join_type
    : inner                 { $$ = pt_unary(29, P1, $1); }
    | join_side outer_opt   { $$ = pt_node(29, P1 " " P2, 2, $1, $2); }
    ;

inner
    : INNER             { $$ = LEAF(27, "INNER"); }
    ;

join_side
    : LEFT              { $$ = LEAF(54, "LEFT"); }
    | RIGHT             { $$ = LEAF(54, "RIGHT"); }
    | FULL              { $$ = LEAF(54, "FULL"); }
    ;

outer_opt
    : %empty            { $$ = LEAF(49, ""); }
    | OUTER             { $$ = LEAF(49, "OUTER"); }
    ;

where_clause
    : WHERE search_condition    { $$ = pt_unary(92, "WHERE " P1, $2); }
    ;

group_by_opt
    : %empty                    { $$ = LEAF(45, ""); }
    | GROUP BY column_ref_list  { $$ = pt_unary(45, "GROUP BY " P1, $3); }
    ;

column_ref_list
    : column_ref                        { $$ = pt_unary(12, P1, $1); }
    | column_ref_list ',' column_ref    { $$ = pt_node(12, P1 ", " P2, 2, $1, $3); }
    ;

having_opt
    : %empty                    { $$ = LEAF(46, ""); }
    | HAVING search_condition   { $$ = pt_unary(46, "HAVING " P1, $2); }
    ;

order_by_opt
    : %empty            { $$ = LEAF(48, ""); }
    | order_by          { $$ = pt_unary(48, P1, $1); }
    ;

union_opt
    : %empty            { $$ = LEAF(50, ""); }
    | union_clause      { $$ = pt_unary(50, P1, $1); }
    ;

union_clause
    : UNION query_spec          { $$ = pt_unary(86, "UNION " P1, $2); }
    | UNION ALL query_spec      { $$ = pt_unary(86, "UNION ALL " P1, $3); }
    ;

order_by
    : ORDER BY ordering_list    { $$ = pt_unary(53, "ORDER BY " P1, $3); }
    ;

ordering_list
    : ordering_item                     { $$ = pt_unary(73, P1, $1); }
    | ordering_list ',' ordering_item   { $$ = pt_node(73, P1 ", " P2, 2, $1, $3); }
    ;

ordering_item
    : integer asc_desc          { $$ = pt_node(72, P1 " " P2, 2, $1, $2); }
    | column_ref asc_desc       { $$ = pt_node(72, P1 " " P2, 2, $1, $2); }
    ;

asc_desc
    : %empty            { $$ = LEAF(43, ""); }
    | ASC               { $$ = LEAF(43, "ASC"); }
    | DESC              { $$ = LEAF(43, "DESC"); }
    ;

search_condition
    : %empty                                    { $$ = LEAF(66, ""); }
    | search_condition OR search_condition      { $$ = pt_node(66, P1 " OR " P2, 2, $1, $3); }
    | search_condition AND search_condition     { $$ = pt_node(66, P1 " AND " P2, 2, $1, $3); }
    | NOT search_condition                      { $$ = pt_unary(66, "NOT " P1, $2); }
    | '(' search_condition ')'                  { $$ = pt_unary(66, "( " P1 " )", $2); }
    | predicate                                 { $$ = pt_unary(66, P1, $1); }
    ;

predicate
    : comparison_predicate      { $$ = pt_unary(57, P1, $1); }
    | between_predicate         { $$ = pt_unary(57, P1, $1); }
    | like_predicate            { $$ = pt_unary(57, P1, $1); }
    | null_test                 { $$ = pt_unary(57, P1, $1); }
    | in_predicate              { $$ = pt_unary(57, P1, $1); }
    | quantified_predicate      { $$ = pt_unary(57, P1, $1); }
    | exists_predicate          { $$ = pt_unary(57, P1, $1); }
    | outer_join_predicate      { $$ = pt_unary(57, P1, $1); }
    ;

outer_join_predicate
    : column_ref outer_join_op column_ref
        { $$ = pt_node(76, P1 " " P2 " " P3, 3, $1, $2, $3); }
    ;

comparison_predicate
    : scalar_exp comparison_op scalar_exp
        { $$ = pt_node(14, P1 " " P2 " " P3, 3, $1, $2, $3); }
    | scalar_exp comparison_op subquery
        { $$ = pt_node(14, P1 " " P2 " " P3, 3, $1, $2, $3); }
    ;

between_predicate
    : scalar_exp NOT BETWEEN scalar_exp AND scalar_exp
        { $$ = pt_node(6, P1 " NOT BETWEEN " P2 " AND " P3, 3, $1, $4, $6); }
    | scalar_exp BETWEEN scalar_exp AND scalar_exp
        { $$ = pt_node(6, P1 " BETWEEN " P2 " AND " P3, 3, $1, $3, $5); }
    ;

like_predicate
    : scalar_exp NOT LIKE like_pattern escape_opt
        { $$ = pt_node(30, P1 " NOT LIKE " P2 " " P3, 3, $1, $4, $5); }
    | scalar_exp LIKE like_pattern escape_opt
        { $$ = pt_node(30, P1 " LIKE " P2 " " P3, 3, $1, $3, $4); }
    ;

escape_opt
    : %empty                            { $$ = LEAF(47, ""); }
    | vendor_open escape vendor_close   { $$ = pt_node(47, P1 " " P2 " " P3, 3, $1, $2, $3); }
    | escape_open escape escape_close   { $$ = pt_node(47, P1 " " P2 " " P3, 3, $1, $2, $3); }
    ;

escape
    : ESCAPE_CLAUSE     { $$ = LEAF(21, SYMTEXT($1)); }
    ;

null_test
    : column_ref IS NOT "NULL"  { $$ = pt_unary(32, P1 " IS NOT NULL", $1); }
    | column_ref IS "NULL"      { $$ = pt_unary(32, P1 " IS NULL", $1); }
    ;

in_predicate
    : scalar_exp NOT IN subquery
        { $$ = pt_node(26, P1 " NOT IN " P2, 2, $1, $4); }
    | scalar_exp IN subquery
        { $$ = pt_node(26, P1 " IN " P2, 2, $1, $3); }
    | scalar_exp NOT IN '(' value_list ')'
        { $$ = pt_node(26, P1 " NOT IN ( " P2 " )", 2, $1, $5); }
    | scalar_exp IN '(' value_list ')'
        { $$ = pt_node(26, P1 " IN ( " P2 " )", 2, $1, $4); }
    ;

value_list
    : value                     { $$ = pt_unary(91, P1, $1); }
    | value_list ',' value      { $$ = pt_node(91, P1 ", " P2, 2, $1, $3); }
    ;

quantified_predicate
    : scalar_exp comparison_op any_all subquery
        { $$ = pt_node(64, P1 " " P2 " " P3 " " P4, 4, $1, $2, $3, $4); }
    ;

any_all
    : ANY               { $$ = LEAF(2, "ANY"); }
    | ALL               { $$ = LEAF(2, "ALL"); }
    ;

exists_predicate
    : EXISTS subquery   { $$ = pt_unary(22, "EXISTS " P1, $2); }
    ;

subquery
    : '(' SELECT set_quantifier select_list FROM table_ref_list where_opt group_by_opt having_opt ')'
        { $$ = pt_node(77, "( SELECT " P1 " " P2 " FROM " P3 " " P4 " " P5 " " P6 " )", 6,
                       $3, $4, $6, $7, $8, $9); }
    ;

scalar_exp
    : term                      { $$ = pt_unary(23, P1, $1); }
    | scalar_exp '+' term       { $$ = pt_node(23, P1 " + " P2, 2, $1, $3); }
    | scalar_exp '-' term       { $$ = pt_node(23, P1 " - " P2, 2, $1, $3); }
    ;

term
    : factor                    { $$ = pt_unary(83, P1, $1); }
    | term '*' factor           { $$ = pt_node(83, P1 " * " P2, 2, $1, $3); }
    | term '/' factor           { $$ = pt_node(83, P1 " / " P2, 2, $1, $3); }
    | term '%' factor           { $$ = pt_node(83, P1 " % " P2, 2, $1, $3); }
    ;

factor
    : primary                   { $$ = pt_unary(24, P1, $1); }
    | '+' primary               { $$ = pt_unary(24, "+" P1, $2); }
    | '-' primary               { $$ = pt_unary(24, "-" P1, $2); }
    ;

primary
    : column_ref                { $$ = pt_unary(58, P1, $1); }
    | parameter                 { $$ = pt_unary(58, P1, $1); }
    | literal                   { $$ = pt_unary(58, P1, $1); }
    | function_escape           { $$ = pt_unary(58, P1, $1); }
    | function_call             { $$ = pt_unary(58, P1, $1); }
    | aggregate_call            { $$ = pt_unary(58, P1, $1); }
    | USER                      { $$ = LEAF(58, "USER"); }
    | '(' scalar_exp ')'        { $$ = pt_unary(58, "( " P1 " )", $2); }
    ;

as_opt
    : %empty            { $$ = LEAF(42, ""); }
    | AS                { $$ = LEAF(42, "AS"); }
    ;

select_item
    : scalar_exp
        { $$ = pt_unary(70, P1, $1); }
    | scalar_exp as_opt alias
        { $$ = pt_node(70, P1 " " P2 " " P3, 3, $1, $2, $3); }
    | IDENTIFIER '.' '*'
        { $$ = pt_unary(70, P1 ".*", pt_unary(80, P1, LEAF(79, SYMTEXT($1)))); }
    | IDENTIFIER '.' IDENTIFIER '.' '*'
        { $$ = pt_unary(70, P1 ".*",
                        pt_node(80, P1 "." P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($3)))); }
    | IDENTIFIER '.' IDENTIFIER '.' IDENTIFIER '.' '*'
        { $$ = pt_unary(70, P1 ".*",
                        pt_node(80, P1 "." P2 "." P3, 3, LEAF(79, SYMTEXT($1)),
                                LEAF(79, SYMTEXT($3)), LEAF(79, SYMTEXT($5)))); }
    | IDENTIFIER '.' '.' IDENTIFIER '.' '*'
        { $$ = pt_unary(70, P1 ".*",
                        pt_node(80, P1 ".." P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($4)))); }
    | IDENTIFIER ':' IDENTIFIER '.' '*'
        { $$ = pt_unary(70, P1 ".*",
                        pt_node(80, P1 ":" P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($3)))); }
    | IDENTIFIER ':' IDENTIFIER '.' IDENTIFIER '.' '*'
        { $$ = pt_unary(70, P1 ".*",
                        pt_node(80, P1 ":" P2 "." P3, 3, LEAF(79, SYMTEXT($1)),
                                LEAF(79, SYMTEXT($3)), LEAF(79, SYMTEXT($5)))); }
    | IDENTIFIER '@' IDENTIFIER ':' IDENTIFIER '.' IDENTIFIER '.' '*'
        { $$ = pt_unary(70, P1 ".*",
                        pt_node(80, P1 ":" P2 "." P3, 3,
                                pt_node(61, P1 "@" P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($3))),
                                LEAF(79, SYMTEXT($5)), LEAF(79, SYMTEXT($7)))); }
    | IDENTIFIER '@' IDENTIFIER ':' IDENTIFIER '.' '*'
        { $$ = pt_unary(70, P1 ".*",
                        pt_node(80, P1 ":" P2, 2,
                                pt_node(61, P1 "@" P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($3))),
                                LEAF(79, SYMTEXT($5)))); }
    ;

value
    : parameter         { $$ = pt_unary(90, P1, $1); }
    | literal           { $$ = pt_unary(90, P1, $1); }
    | '-' number        { $$ = pt_unary(90, "-" P1, $2); }
    | '+' number        { $$ = pt_unary(90, "+" P1, $2); }
    | USER              { $$ = LEAF(90, "USER"); }
    ;

/* A number of an IN list may carry a sign (IN (-1, 2)). */
number
    : integer           { $$ = pt_unary(31, P1, $1); }
    | DECIMAL_LITERAL   { $$ = LEAF(31, SYMTEXT($1)); }
    | APPROX_LITERAL    { $$ = LEAF(31, SYMTEXT($1)); }
    ;

like_pattern
    : parameter         { $$ = pt_unary(56, P1, $1); }
    | STRING_LITERAL    { $$ = LEAF(56, SYMTEXT($1)); }
    | USER              { $$ = LEAF(56, "USER"); }
    ;

aggregate_call
    : aggregate_name '(' '*' ')'
        { $$ = pt_star_aggregate($1); }
    | aggregate_name '(' DISTINCT column_ref ')'
        { $$ = pt_node(71, P1 "( DISTINCT " P2 " )", 2, $1, $4); }
    | aggregate_name '(' scalar_exp ')'
        { $$ = pt_node(71, P1 "( " P2 " )", 2, $1, $3); }
    ;

literal
    : STRING_LITERAL    { $$ = LEAF(31, SYMTEXT($1)); }
    | integer           { $$ = pt_unary(31, P1, $1); }
    | DECIMAL_LITERAL   { $$ = LEAF(31, SYMTEXT($1)); }
    | APPROX_LITERAL    { $$ = LEAF(31, SYMTEXT($1)); }
    | datetime_escape   { $$ = pt_unary(31, P1, $1); }
    ;

table_name
    : table_ident
        { $$ = pt_unary(80, P1, $1); }
    | IDENTIFIER '.' IDENTIFIER
        { $$ = pt_node(80, P1 "." P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($3))); }
    | IDENTIFIER '.' '.' IDENTIFIER
        { $$ = pt_node(80, P1 ".." P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($4))); }
    | IDENTIFIER '.' IDENTIFIER '.' IDENTIFIER
        { $$ = pt_node(80, P1 "." P2 "." P3, 3, LEAF(79, SYMTEXT($1)),
                       LEAF(79, SYMTEXT($3)), LEAF(79, SYMTEXT($5))); }
    | IDENTIFIER '@' IDENTIFIER
        { $$ = pt_node(80, P1 "@" P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($3))); }
    | IDENTIFIER '.' IDENTIFIER '@' IDENTIFIER
        { $$ = pt_node(80, P1 "." P2 "@" P3, 3, LEAF(79, SYMTEXT($1)),
                       LEAF(79, SYMTEXT($3)), LEAF(79, SYMTEXT($5))); }
    | IDENTIFIER ':' IDENTIFIER
        { $$ = pt_node(80, P1 ":" P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($3))); }
    | IDENTIFIER '@' IDENTIFIER ':' IDENTIFIER
        { $$ = pt_node(80, P1 ":" P2, 2,
                       pt_node(61, P1 "@" P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($3))),
                       LEAF(79, SYMTEXT($5))); }
    | IDENTIFIER ':' IDENTIFIER '.' IDENTIFIER
        { $$ = pt_node(80, P1 ":" P2 "." P3, 3, LEAF(79, SYMTEXT($1)),
                       LEAF(79, SYMTEXT($3)), LEAF(79, SYMTEXT($5))); }
    | IDENTIFIER '@' IDENTIFIER ':' IDENTIFIER '.' IDENTIFIER
        { $$ = pt_node(80, P1 ":" P2 "." P3, 3,
                       pt_node(61, P1 "@" P2, 2, LEAF(79, SYMTEXT($1)), LEAF(79, SYMTEXT($3))),
                       LEAF(79, SYMTEXT($5)), LEAF(79, SYMTEXT($7))); }
    ;

column_ref
    : column_ident
        { $$ = pt_unary(11, P1, $1); }
    | IDENTIFIER '.' IDENTIFIER
        { $$ = pt_node(11, P1 "." P2, 2, LEAF(79, SYMTEXT($1)), LEAF(10, SYMTEXT($3))); }
    | IDENTIFIER '.' IDENTIFIER '.' IDENTIFIER
        { $$ = pt_node(11, P1 "." P2 "." P3, 3, LEAF(79, SYMTEXT($1)),
                       LEAF(79, SYMTEXT($3)), LEAF(10, SYMTEXT($5))); }
    ;

table_ident     : IDENTIFIER        { $$ = LEAF(79, SYMTEXT($1)); } ;
column_ident    : IDENTIFIER        { $$ = LEAF(10, SYMTEXT($1)); } ;
alias           : IDENTIFIER        { $$ = LEAF(9, SYMTEXT($1)); } ;
cursor_name     : IDENTIFIER        { $$ = LEAF(16, SYMTEXT($1)); } ;
parameter       : PARAMETER_MARKER  { $$ = LEAF(20, "?"); } ;
correlation_name: IDENTIFIER        { $$ = LEAF(15, SYMTEXT($1)); } ;
integer         : INTEGER_LITERAL   { $$ = LEAF(87, SYMTEXT($1)); } ;
comparison_op   : COMPARISON        { $$ = LEAF(13, SYMTEXT($1)); } ;
outer_join_op   : OUTER_JOIN_OPERATOR { $$ = LEAF(54, SYMTEXT($1)); } ;
aggregate_name  : AGGREGATE         { $$ = LEAF(1, SYMTEXT($1)); } ;

datetime_escape
    : date_escape       { $$ = pt_unary(34, P1, $1); }
    | time_escape       { $$ = pt_unary(34, P1, $1); }
    | timestamp_escape  { $$ = pt_unary(34, P1, $1); }
    ;

date_escape
    : vendor_open date_value vendor_close   { $$ = pt_node(33, P1 " " P2 " " P3, 3, $1, $2, $3); }
    | escape_open date_value escape_close   { $$ = pt_node(33, P1 " " P2 " " P3, 3, $1, $2, $3); }
    ;

time_escape
    : vendor_open time_value vendor_close   { $$ = pt_node(39, P1 " " P2 " " P3, 3, $1, $2, $3); }
    | escape_open time_value escape_close   { $$ = pt_node(39, P1 " " P2 " " P3, 3, $1, $2, $3); }
    ;

timestamp_escape
    : vendor_open timestamp_value vendor_close  { $$ = pt_node(40, P1 " " P2 " " P3, 3, $1, $2, $3); }
    | escape_open timestamp_value escape_close  { $$ = pt_node(40, P1 " " P2 " " P3, 3, $1, $2, $3); }
    ;

date_value      : DATE_LITERAL      { $$ = LEAF(17, SYMTEXT($1)); } ;
time_value      : TIME_LITERAL      { $$ = LEAF(84, SYMTEXT($1)); } ;
timestamp_value : TIMESTAMP_LITERAL { $$ = LEAF(85, SYMTEXT($1)); } ;

oj_escape
    : escape_open OJ join escape_close  { $$ = pt_node(37, P1 " oj " P2 " " P3, 3, $1, $3, $4); }
    | vendor_open OJ join vendor_close  { $$ = pt_node(37, P1 " oj " P2 " " P3, 3, $1, $3, $4); }
    ;

function_escape
    : escape_open FN function_call escape_close  { $$ = pt_node(38, P1 " fn " P2 " " P3, 3, $1, $3, $4); }
    | vendor_open FN function_call vendor_close  { $$ = pt_node(38, P1 " fn " P2 " " P3, 3, $1, $3, $4); }
    ;

function_call
    : function_name '(' argument_list ')'   { $$ = pt_node(65, P1 "( " P2 " )", 2, $1, $3); }
    ;

function_name   : IDENTIFIER        { $$ = LEAF(25, SYMTEXT($1)); } ;

argument_list
    : %empty                        { $$ = LEAF(3, ""); }
    | scalar_exp                    { $$ = pt_unary(3, P1, $1); }
    | scalar_exp ',' argument_list  { $$ = pt_node(3, P1 ", " P2, 2, $1, $3); }
    ;

escape_open     : ESCAPE_OPEN       { $$ = LEAF(35, "{"); } ;
escape_close    : ESCAPE_CLOSE      { $$ = LEAF(36, "}"); } ;
vendor_open     : VENDOR_OPEN       { $$ = LEAF(35, " --(* VENDOR(Microsoft), PRODUCT(ODBC) "); } ;
vendor_close    : VENDOR_CLOSE      { $$ = LEAF(36, " *)--"); } ;

%%

SCSQL_NAMESPACE_END
